/*
 * Formats a start-up message once and sends the same text to standard error and, unless the kind
 * is stderr_only, to the log before that.
 */
#include "process_frame/startup_report.h"

#include <cstdarg>
#include <cstdio>

#include "process_frame/logger.h"

namespace {

enum class report_kind { error, warning, stderr_only };

void report(report_kind kind, const char* format, va_list args) {
  char text[2048];  // the log's own cut: 2046 characters
  std::vsnprintf(text, sizeof text, format, args);
  // The text goes through "%s" because it may hold a percent sign, for instance from a path.
  if (kind == report_kind::error) Logger::plugin_app().error("%s", text);
  if (kind == report_kind::warning) Logger::plugin_app().warn("%s", text);
  // Standard error is unbuffered: the line is written whole, at once.
  std::fprintf(stderr, "plugin: %s%s\n", kind == report_kind::warning ? "warning: " : "", text);
}

}  // namespace

// A macro, since va_start must stand in the variadic function itself; it needs that function's
// last named parameter to be called format.
#define PLUGIN_REPORT(kind)      \
  va_list args;                  \
  va_start(args, format);        \
  report(kind, format, args);    \
  va_end(args)

void startup_error(const char* format, ...) { PLUGIN_REPORT(report_kind::error); }
void startup_warning(const char* format, ...) { PLUGIN_REPORT(report_kind::warning); }
void startup_stderr(const char* format, ...) { PLUGIN_REPORT(report_kind::stderr_only); }
