// What creating a new file costs as the folder fills: the price of one
// text file per page, apart from everything else the converter does. Makes
// `count` files (page<n>.emf) in a fresh folder, then `count` new files
// beside them (page<n>.txt) with CreateFileW(CREATE_ALWAYS) as the converter
// does, then `count` more asking for a case-sensitive look-up, and prints the
// microseconds a create takes for the first and the last 150 of each kind.
//
//   create_cost.exe <folder> [count]
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

double NowUs() {
    LARGE_INTEGER now, frequency;
    ::QueryPerformanceCounter(&now);
    ::QueryPerformanceFrequency(&frequency);
    return static_cast<double>(now.QuadPart) * 1e6 / static_cast<double>(frequency.QuadPart);
}

// Microseconds of each create, in order.
std::vector<double> CreateAll(const std::wstring& folder, int count, const wchar_t* extension, DWORD flags = 0) {
    std::vector<double> us;
    for (int i = 0; i < count; ++i) {
        const std::wstring name = folder + L"\\page" + std::to_wstring(100000 + i) + extension;
        const double start = NowUs();
        HANDLE file = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | flags, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            std::fprintf(stderr, "cannot create %ls\n", name.c_str());
            std::exit(1);
        }
        DWORD written = 0;
        ::WriteFile(file, "x", 1, &written, nullptr);
        ::CloseHandle(file);
        us.push_back(NowUs() - start);
    }
    return us;
}

double Mean(const std::vector<double>& v, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += v[i];
    return sum / static_cast<double>(to - from);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: create_cost.exe <folder> [count]\n");
        return 2;
    }
    const std::string folderArg = argv[1];
    const std::wstring folder(folderArg.begin(), folderArg.end());
    const int count = argc > 2 ? std::max(300, std::atoi(argv[2])) : 10000;
    ::CreateDirectoryW(folder.c_str(), nullptr);
    // The third kind asks for a case-sensitive look-up of the name (POSIX
    // semantics): under Wine 8 it costs as much, so a program cannot spare
    // itself the pass over the folder that every new name costs there. The
    // same creates by the host's own file calls stay flat (about 65 us at
    // 20,000 files on ext4), while one listing of such a folder costs some
    // 14 ms: the price of a new file follows the folder's listing.
    const struct {
        const wchar_t* extension;
        DWORD flags;
    } kinds[] = {{L".emf", 0}, {L".txt", 0}, {L".tx2", FILE_FLAG_POSIX_SEMANTICS}};
    std::size_t held = 0;
    for (const auto& kind : kinds) {
        const std::vector<double> us = CreateAll(folder, count, kind.extension, kind.flags);
        const std::size_t n = us.size();
        held += n;
        std::printf("%ls files%s: creates 1-150 %.0f us each, %zu-%zu %.0f us each (folder then holding %zu files)\n",
                    kind.extension, kind.flags ? " (case-sensitive look-up)" : "", Mean(us, 0, 150), n - 149, n,
                    Mean(us, n - 150, n), held);
    }
    return 0;
}
