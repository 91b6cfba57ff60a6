#pragma once
// The relay's version and the commit it was built from, for --version.

// "plugin VERSION (commit COMMIT)".
const char* build_version_line();
