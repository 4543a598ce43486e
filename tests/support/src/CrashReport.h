// Where a crashing test program crashed, on its standard error.
#pragma once

namespace zimo::test {

// Installs the report as the process's last exception filter: a crash is
// reported, then ends the process as before.
void InstallCrashReport();

}  // namespace zimo::test
