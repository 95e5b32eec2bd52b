// A converter that never ends, for the tests of the agent's bounded wait
// (copied as tlvrdisp.exe beside a copy of the test program).
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    for (;;) ::Sleep(INFINITE);
}
