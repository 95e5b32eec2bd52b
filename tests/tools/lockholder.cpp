// Holds named mutexes until it is ended, as another user's program that takes
// the machine-wide locks and keeps them: lockholder READY_EVENT NAME...
// It sets the named event READY_EVENT once it holds every lock.
#include <windows.h>
#include <shellapi.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (!argv || argc < 3) return 2;
    for (int i = 2; i < argc; ++i) {
        HANDLE lock = ::CreateMutexW(nullptr, FALSE, argv[i]);
        if (!lock) lock = ::OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, argv[i]);
        if (!lock) return 1;
        const DWORD wait = ::WaitForSingleObject(lock, 30000);
        if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) return 1;
    }
    HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, argv[1]);
    ::SetEvent(ready);
    ::Sleep(INFINITE);
    return 0;
}
