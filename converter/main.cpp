#include "converter.h"
#include "wide.h"

#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    try {
        tlvr::ConverterJob job;
        return tlvr::ConverterMain(job, tlvr::U16(::GetCommandLineW()));
    } catch (...) {
        // Out of memory: the job counts as failed.
        return 1;
    }
}
