#include "relay/replay_sender.h"

#include "process_frame/logger.h"
#include "process_frame/plugin_config.h"
#include "relay/plugin_app.h"
#include "utils/hex_codec.h"

namespace amf_application {

replay_sender::replay_sender(uint16_t amf_port, std::size_t queue_limit)
    : queue_limit(queue_limit), amf_port(amf_port), worker([this] { run(); }) {}

replay_sender::~replay_sender() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  wake.notify_one();
  worker.join();
}

void replay_sender::send(const replay_request& replay) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (waiting.size() >= queue_limit) {
      Logger::plugin_app().warn("%s of association %u to AMF %s dropped: %zu wait already",
                                replay.is_copy ? "Copy" : "Replay", replay.request.assoc, replay.amf.c_str(),
                                waiting.size());
      if (routing != nullptr) routing->replay_done(replay, false);
      return;
    }
    waiting.push_back(replay);
  }
  wake.notify_one();
}

void replay_sender::run() {
  for (;;) {
    replay_request replay;
    {
      std::unique_lock<std::mutex> lock(mutex);
      wake.wait(lock, [this] { return stopping || !waiting.empty(); });
      if (stopping) return;
      replay = std::move(waiting.front());
      waiting.pop_front();
    }
    const std::string hex_text = hex_encode(replay.request.bytes.data(), replay.request.bytes.size());
    const std::string url = amf_uplink_url(replay.amf, amf_port, replay.request.assoc, replay.request.stream);
    const exchange_result result = put_to_amf(url, uplink_body(hex_text), plugin_cfg.uplink.http == config::uplink_http::http2);
    record_outcome(replay.amf, url, result, outcome_lines::quiet, {});
    Logger::plugin_app().info("%s to %s answered with HTTP code %d", replay.is_copy ? "Copy" : "Replay", url.c_str(),
                              static_cast<int>(result.status));
    if (routing != nullptr) routing->replay_done(replay, result.status > 0);
  }
}

}  // namespace amf_application
