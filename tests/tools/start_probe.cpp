// start_probe.exe (run many times by scripts/wine-rates.sh): the emptiest
// GUI program there is, for counting how often Wine itself fails to start a
// process. It does nothing but end with a code of its own, so that a start
// whose exit code differs was not ended by this program.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return 42; }
