/*
 * Joins two macro strings into one literal at compile time.
 */
#include "process_frame/build_version.h"

#include "build_version_values.h"

const char* build_version_line() { return "plugin " PLUGIN_VERSION_TEXT " (commit " PLUGIN_COMMIT_TEXT ")"; }
