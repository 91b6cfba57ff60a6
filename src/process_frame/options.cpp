#include "process_frame/options.h"

int Options::options = 0;
std::string Options::m_libconfigcfg;
bool Options::m_log_rot_file_log = false;
bool Options::m_log_stdout = false;

bool Options::parse(int, char**) { return false; }
bool Options::parseInputOptions(int, char**) { return false; }
bool Options::validateOptions() { return (options & libconfig_seen) != 0; }
void Options::help() {}
