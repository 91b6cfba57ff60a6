#pragma once
// Start-up problems reach standard error whatever the logging switches, so that a relay started
// without -o/-r (or by a service manager, which keeps only standard error) does not fail
// silently. Each is one line: "plugin: <text>" or "plugin: warning: <text>".

// Logged on plugin_app at level error, and the same text on standard error.
void startup_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Logged on plugin_app at level warn, and the same text on standard error.
void startup_warning(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Standard error only, where the caller logs the failure in its own words.
void startup_stderr(const char* format, ...) __attribute__((format(printf, 1, 2)));
