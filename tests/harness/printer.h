// The printer TALVERIN in the test prefix.
#pragma once

namespace harness {

// Installs it (once per run).
void InstallPrinter();
// Removes it again (a test that does so reinstalls it with vpsubmit --install).
bool DeletePrinterTalverin();

}  // namespace harness
