// The record gate under Wine: what is played keeps the text as it was, one
// printer context serves a whole job, and damaged pages neither crash nor
// hang the converter.
#include "extract_fixture.h"
#include "harness/emf.h"
#include "harness/files.h"
#include "harness/processes.h"
#include "harness/registry.h"
#include "harness/watchers.h"
#include "converter_run.h"
#include "emf_mutations.h"
#include "hostile_pages.h"
#include "page_extract.h"
#include "program.h"
#include "wide.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

using namespace harness;

namespace {

const std::wstring kKey = L"Software\\TALVERIN";

std::set<std::uint32_t> RecordTypes(const std::wstring& page) {
    std::set<std::uint32_t> types;
    tlvr::UniqueEnhMetaFile emf(::GetEnhMetaFileW(page.c_str()));
    ::EnumEnhMetaFile(
        nullptr, emf.get(),
        [](HDC, HANDLETABLE*, const ENHMETARECORD* r, int, LPARAM context) -> int {
            reinterpret_cast<std::set<std::uint32_t>*>(context)->insert(r->iType);
            return 1;
        },
        &types, nullptr);
    return types;
}

// A registry value as it was, put back when this ends (removed where there
// was none).
struct SavedValue {
    SavedValue(HKEY rootKey, std::wstring keyPath, std::wstring valueName)
        : root(rootKey), path(std::move(keyPath)), name(std::move(valueName)) {
        DWORD size = 0;
        if (::RegGetValueW(root, path.c_str(), name.c_str(), RRF_RT_ANY, &type, nullptr, &size) != ERROR_SUCCESS)
            return;
        data.resize(size);
        had = ::RegGetValueW(root, path.c_str(), name.c_str(), RRF_RT_ANY, &type, data.data(), &size) == ERROR_SUCCESS;
        data.resize(size);
    }
    ~SavedValue() {
        if (had)
            ::RegSetKeyValueW(root, path.c_str(), name.c_str(), type, data.data(), static_cast<DWORD>(data.size()));
        else ::RegDeleteKeyValueW(root, path.c_str(), name.c_str());
    }
    SavedValue(const SavedValue&) = delete;
    SavedValue& operator=(const SavedValue&) = delete;

    HKEY root;
    std::wstring path, name;
    bool had = false;
    DWORD type = 0;
    std::vector<BYTE> data;
};

class GateTest : public ExtractFixture {
protected:
    GateTest() : ExtractFixture(L"gate") {}
};

// A page drawn through GDI that sets every kind of state the text depends on,
// between runs of text and drawing. `messy` leaves a saved state, a mapping
// and a world transform behind at its end.
bool RecordStatePage(const std::wstring& path, bool messy) {
    tlvr::UniqueDc printer(::CreateDCW(L"WINSPOOL", L"TALVERIN", nullptr, nullptr));
    if (!printer) return false;
    HDC dc = ::CreateEnhMetaFileW(printer.get(), path.c_str(), nullptr, nullptr);
    if (!dc) return false;
    auto text = [dc](int x, int y, const std::wstring& s) {
        ::ExtTextOutW(dc, x, y, 0, nullptr, s.c_str(), static_cast<UINT>(s.size()), nullptr);
    };
    auto font = [dc](const wchar_t* face, int height) {
        LOGFONTW lf{};
        lf.lfHeight = height;
        lf.lfWeight = FW_NORMAL;
        wcsncpy(lf.lfFaceName, face, LF_FACESIZE - 1);
        return ::CreateFontIndirectW(&lf);
    };
    auto draw = [dc] {
        ::MoveToEx(dc, 10, 10, nullptr);
        ::LineTo(dc, 900, 40);
        ::Rectangle(dc, 50, 50, 400, 300);
        const POINT triangle[] = {{10, 10}, {300, 20}, {150, 250}};
        ::Polygon(dc, triangle, 3);
    };
    HGDIOBJ arial = font(L"Arial", -100);
    ::SelectObject(dc, arial);
    text(300, 300, L"Arial at the start");
    draw();
    ::SetMapperFlags(dc, 1);
    ::SelectObject(dc, ::GetStockObject(ANSI_VAR_FONT));
    text(300, 600, L"stock variable font");
    ::SelectObject(dc, arial);
    ::SaveDC(dc);
    ::SetMapMode(dc, MM_ANISOTROPIC);
    ::SetWindowExtEx(dc, 1000, 1000, nullptr);
    ::SetViewportExtEx(dc, 2000, 1500, nullptr);
    ::SetWindowOrgEx(dc, -100, -50, nullptr);
    ::SetViewportOrgEx(dc, 30, 40, nullptr);
    HGDIOBJ courier = font(L"Courier New", -60);
    ::SelectObject(dc, courier);
    text(200, 700, L"Courier in an anisotropic mapping");
    ::ScaleViewportExtEx(dc, 3, 2, 5, 4, nullptr);
    ::ScaleWindowExtEx(dc, 2, 1, 3, 2, nullptr);
    text(200, 900, L"after scaling viewport and window");
    draw();
    ::RestoreDC(dc, -1);
    text(300, 1500, L"restored: Arial in pixels again");
    ::SetGraphicsMode(dc, GM_ADVANCED);
    const XFORM stretch{1.5f, 0.0f, 0.0f, 1.25f, 100.0f, 50.0f};
    ::SetWorldTransform(dc, &stretch);
    text(300, 1600, L"stretched by the world transform");
    const XFORM twice{2.0f, 0.0f, 0.0f, 2.0f, 0.0f, 0.0f};
    ::ModifyWorldTransform(dc, &twice, MWT_LEFTMULTIPLY);
    text(300, 1000, L"and twice as large");
    ::ModifyWorldTransform(dc, nullptr, MWT_IDENTITY);
    ::SetMapMode(dc, MM_LOMETRIC);
    text(100, -1000, L"in tenths of millimetres");
    ::SetMapMode(dc, MM_TEXT);
    ::SelectObject(dc, ::GetStockObject(SYSTEM_FONT));
    ::DeleteObject(courier);
    HGDIOBJ tahoma = font(L"Tahoma", -140);
    ::SelectObject(dc, tahoma);
    text(300, 2600, L"Tahoma in a slot used before");
    if (messy) {
        ::SaveDC(dc);
        ::SetMapMode(dc, MM_HIMETRIC);
        ::SetWorldTransform(dc, &twice);
        ::SelectObject(dc, courier = font(L"Courier New", -300));
        text(100, -2000, L"left behind");
    }
    ::SelectObject(dc, ::GetStockObject(SYSTEM_FONT));
    HENHMETAFILE emf = ::CloseEnhMetaFile(dc);
    ::DeleteObject(arial);
    ::DeleteObject(tahoma);
    if (messy) ::DeleteObject(courier);
    if (!emf) return false;
    ::DeleteEnhMetaFile(emf);
    return true;
}

TEST_F(GateTest, StateRecordsGiveTheTextThatPlayingEveryRecordGives) {
    const std::wstring page = Page(L"state.emf");
    ASSERT_TRUE(RecordStatePage(page, false));
    // The page really holds every state record the gate lets through.
    const std::set<std::uint32_t> types = RecordTypes(page);
    for (std::uint32_t type : {9u, 10u, 11u, 12u, 16u, 17u, 31u, 32u, 33u, 34u, 35u, 36u, 37u, 40u, 82u})
        EXPECT_TRUE(types.count(type)) << "record type " << type << " missing from the page";
    for (bool keep : {false, true}) {
        const std::wstring gated = Extract(page, keep);
        EXPECT_EQ(gated, reference::Text(page, keep)) << "keep formatting " << keep;
        EXPECT_NE(gated.find(L"Tahoma in a slot used before"), std::wstring::npos);
    }
    // The column layout sees the fonts: a page played without its state
    // records would come out differently.
    tlvr::PageExtraction job(true);
    (void)ExtractIn(job, page);
    EXPECT_GT(job.Figures().played, 15u);
    EXPECT_LT(job.Figures().played, job.Figures().records);
}

TEST_F(GateTest, SamplePagesGiveTheTextThatPlayingEveryRecordGives) {
    const std::wstring folder = SamplesFolder();
    if (folder.empty()) GTEST_SKIP() << "the EMF samples folder is absent (TALVERIN_EMF_SAMPLES)";
    const std::vector<std::wstring> pages = SamplePages(folder);
    ASSERT_EQ(pages.size(), 30u);
    for (const std::wstring& page : pages)
        for (bool keep : {false, true}) {
            const std::wstring gated = Extract(page, keep);
            EXPECT_NE(gated, L"<failed>") << Narrow(page);
            EXPECT_EQ(gated, reference::Text(page, keep)) << Narrow(page) << " keep formatting " << keep;
        }
}

TEST_F(GateTest, LaterPagesOfAJobSeeWhatTheFirstSaw) {
    const std::wstring messy = Page(L"messy.emf"), clean = Page(L"clean.emf");
    ASSERT_TRUE(RecordStatePage(messy, true));
    ASSERT_TRUE(RecordStatePage(clean, false));
    const std::wstring alone = Extract(clean, true);
    const std::wstring messyAlone = Extract(messy, true);
    tlvr::PageExtraction job(true);
    for (int round = 0; round < 2; ++round) {
        job.ResetLeftMargin();
        EXPECT_EQ(ExtractIn(job, messy), messyAlone);
        job.ResetLeftMargin();
        EXPECT_EQ(ExtractIn(job, clean), alone);
    }
}

TEST_F(GateTest, BrokenChainKeepsTheTextBeforeTheBreak) {
    const std::vector<std::uint8_t> mapMode = RecordBytes().U32(EMR_SETMAPMODE).U32(0).U32(MM_TEXT).Done();
    struct Case {
        const char* name;
        std::vector<std::uint8_t> broken;
    };
    const Case cases[] = {
        {"size 0", RecordBytes().U32(EMR_SETMAPMODE).U32(0).U32(MM_TEXT).bytes},
        {"size 4", RecordBytes().U32(EMR_SETMAPMODE).U32(4).U32(MM_TEXT).bytes},
        {"size 10", RecordBytes().U32(EMR_SETMAPMODE).U32(10).U32(MM_TEXT).bytes},
        {"size past the end", RecordBytes().U32(EMR_SETMAPMODE).U32(0x7FFFFFF0).U32(MM_TEXT).bytes},
    };
    Listener listener;
    for (const Case& c : cases) {
        const std::wstring page = Page(L"broken.emf");
        RawEmf emf;
        emf.Add(ExtTextOutRecord(true, 9, 9, 100, 100, 0, u"before"))
            .Add(mapMode)
            .Add(c.broken)
            .Add(ExtTextOutRecord(true, 9, 9, 100, 300, 0, u"after"));
        ASSERT_TRUE(emf.Write(page));
        EXPECT_EQ(Extract(page, false), L"before") << c.name;
    }
    // A file shorter than its header says (a spool file cut short by a full
    // disk), which the platform refuses whole: read up to its end.
    const std::wstring page = Page(L"cut.emf");
    RawEmf emf;
    std::vector<std::uint8_t> comment = RecordBytes().U32(70).U32(0).U32(4000).Done();  // EMR_GDICOMMENT
    comment.resize(8 + 4 + 4000);
    comment[4] = static_cast<std::uint8_t>(comment.size()), comment[5] = static_cast<std::uint8_t>(comment.size() >> 8);
    emf.Add(ExtTextOutRecord(true, 9, 9, 100, 100, 0, u"before the cut"))
        .Add(comment)
        .Add(ExtTextOutRecord(true, 9, 9, 100, 300, 0, u"after"));
    ASSERT_TRUE(emf.Write(page));
    std::vector<BYTE> bytes = ReadFileBytes(page);
    bytes.resize(bytes.size() - 2000);
    WriteFileBytes(page, std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(tlvr::UniqueEnhMetaFile(::GetEnhMetaFileW(page.c_str())).get(), nullptr) << "the platform reads it now";
    EXPECT_EQ(Extract(page, false), L"before the cut");
    const std::wstring columns = Extract(page, true);
    EXPECT_NE(columns.find(L"before the cut"), std::wstring::npos) << Narrow(columns);
    EXPECT_EQ(columns.find(L"after"), std::wstring::npos) << Narrow(columns);
    ASSERT_TRUE(listener.Settle());
    EXPECT_TRUE(listener.Records().empty());
}

// Pages made to hurt: each gives the text of its sound part (or stays within
// what its paper holds), and a page after it in the same job gives what it
// gives alone.
TEST_F(GateTest, HostilePagesGiveTheTextOfTheirSoundPartAndLeaveLaterPagesAlone) {
    const std::wstring clean = Page(L"after_hostile.emf");
    ASSERT_TRUE(RecordStatePage(clean, false));
    const std::wstring cleanAlone = Extract(clean, true);
    for (const hostile::HostilePage& c : hostile::HostilePages()) {
        const std::wstring page = Page(L"hostile.emf"), same = Page(L"same.emf");
        ASSERT_TRUE(c.page.Write(page)) << c.name;
        for (const bool keep : {true, false}) {
            const std::wstring text = Extract(page, keep);
            if (c.same) {
                ASSERT_TRUE(c.same->Write(same)) << c.name;
                EXPECT_EQ(text, Extract(same, keep)) << c.name << ", keep formatting " << keep;
                EXPECT_NE(text.find(L"Bravo"), std::wstring::npos) << c.name;
            } else {
                // 20,000 letters, a separator each, and the padding the
                // paper holds in the fixed font (some 10,000 cells); without
                // the page's bound, hundreds of megabytes.
                EXPECT_LT(text.size(), 200000u) << c.name << ", keep formatting " << keep;
                EXPECT_EQ(std::count(text.begin(), text.end(), L'x'), 20000) << c.name;
            }
        }
        tlvr::PageExtraction job(true);
        (void)ExtractIn(job, page);
        job.ResetLeftMargin();
        EXPECT_EQ(ExtractIn(job, clean), cleanAlone) << "after " << c.name;
    }
}

// Seeded mutations of the shared samples through the real converter, one
// job per page: every run ends by itself with exit code 0 or 1.
TEST_F(GateTest, MutatedSamplePagesNeitherCrashNorHangTheConverter) {
    const std::wstring folder = SamplesFolder();
    if (folder.empty()) GTEST_SKIP() << "the EMF samples folder is absent (TALVERIN_EMF_SAMPLES)";
    std::vector<mutations::Bytes> sources;
    for (const std::wstring& page : SamplePages(folder)) sources.push_back(ReadFileBytes(page));
    ASSERT_FALSE(sources.empty());

    // The converter under test; another build can be measured the same way.
    const std::wstring converter = converter_run::ConverterUnderTest();
    wchar_t perKindText[16] = {};
    const int perKind = ::GetEnvironmentVariableW(L"TALVERIN_MUTATIONS_PER_KIND", perKindText, 16)
                            ? std::max(1, _wtoi(perKindText))
                            : 100;
    // One mutation alone (its name, "m385"), run as many times as asked:
    // a crash seen once in many runs is run again on the same bytes. The
    // pages before it are still made, so that it comes out as it did.
    wchar_t onlyText[32] = {}, repeatText[16] = {};
    const std::string only =
        ::GetEnvironmentVariableW(L"TALVERIN_MUTATION_ONLY", onlyText, 32) ? Narrow(onlyText) : std::string();
    const int repeat =
        ::GetEnvironmentVariableW(L"TALVERIN_MUTATION_REPEAT", repeatText, 16) ? std::max(1, _wtoi(repeatText)) : 1;
    constexpr DWORD kBoundPerPage = 20000;  // a sound page takes well under a second
    constexpr std::size_t kAtOnce = 4;

    // A crash ends the process with its exception code: the debugger started
    // for it ends at once. Where Wine's own is there, it runs with its dialog
    // switched off and writes the crash's backtrace beside the pages (the
    // converter's own output goes nowhere), to be shown below; else the
    // debugger is a command that does nothing.
    wchar_t system[MAX_PATH] = {};
    const std::wstring winedbg =
        ::GetSystemDirectoryW(system, MAX_PATH) ? std::wstring(system) + L"\\winedbg.exe" : std::wstring();
    const std::wstring backtraces = Page(L"backtraces.txt");
    const bool withBacktraces = !winedbg.empty() && FileExists(winedbg);
    const SavedValue debugger(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug",
                              L"Debugger");
    const SavedValue crashDialog(HKEY_CURRENT_USER, L"Software\\Wine\\WineDbg", L"ShowCrashDialog");
    SetString(HKEY_LOCAL_MACHINE, debugger.path, debugger.name,
              withBacktraces ? L"cmd.exe /c " + winedbg + L" --auto %ld %ld >>\"" + backtraces + L"\""
                             : std::wstring(L"cmd.exe /c rem %ld %ld"));
    SetDword(HKEY_CURRENT_USER, crashDialog.path, crashDialog.name, 0);

    SetDword(HKEY_CURRENT_USER, kKey, L"TXT: Enabled", 1);
    SetDword(HKEY_CURRENT_USER, kKey, L"TXT: Separate", 1);
    SetDword(HKEY_CURRENT_USER, kKey, L"TXT: Encoding", 1);
    SetDword(HKEY_CURRENT_USER, kKey, L"EMF: Enabled", 1);

    struct Run {
        std::string what;
        tlvr::ProcessHandles process;
        DWORD started;
        SIZE_T peak = 0;  // memory, read while it runs
    };
    std::map<std::string, int> runs, crashed, hung, boxed;
    std::vector<std::string> failures;
    int converted = 0;
    std::vector<Run> running;
    SIZE_T mostMemory = 0;
    std::string mostMemoryRun;
    auto finish = [&](Run& run) {
        bool ended = false;
        while (!(ended = ::WaitForSingleObject(run.process.process.get(), 10) != WAIT_TIMEOUT) &&
               ::GetTickCount() - run.started < kBoundPerPage)
            for (Run& other : running)
                other.peak = std::max(other.peak, converter_run::PeakMemory(other.process.process.get()));
        const bool box = !ended && BoxOpen(L"TALVERIN converter");
        const DWORD code = WaitExit(run.process, 0);
        if (run.peak > mostMemory) mostMemory = run.peak, mostMemoryRun = run.what;
        if (run.peak > converter_run::kMemoryBound)
            failures.push_back(run.what + ": " + std::to_string(run.peak >> 20) + " MB of memory");
        const std::string kind = run.what.substr(0, run.what.find(':'));
        converted += code == 0;
        if (!run.process.process) {
            failures.push_back(run.what + ": the converter could not be started");
        } else if (code == kTimedOut) {
            ++(box ? boxed : hung)[kind];
            failures.push_back(run.what + (box ? ": message box" : ": no end within the bound"));
        } else if (code > 1) {
            ++crashed[kind];
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%08lX", code);
            failures.push_back(run.what + ": exit code " + hex);
        }
    };
    std::mt19937 random(20261217);
    int made = 0, started = 0;
    for (mutations::Kind kind : mutations::kAllKinds) {
        for (int i = 0; i < perKind; ++i) {
            const std::size_t source = random() % sources.size();
            const std::wstring name = L"m" + std::to_wstring(made++);
            const mutations::Bytes page = mutations::Mutate(sources[source], kind, random);
            if (!only.empty() && Narrow(name) != only) continue;
            for (int r = 0; r < repeat; ++r) {
                // Each run a page and a job of its own: runs side by side
                // would otherwise write the same text file.
                const std::wstring run = repeat == 1 ? name : name + L"_" + std::to_wstring(r);
                WriteFileBytes(Page(run + L".emf"), std::string(page.begin(), page.end()));
                const std::wstring job = Page(run + L".ini");
                converter_run::WriteOnePageJob(job, Page(run + L".emf"));
                if (running.size() == kAtOnce) {
                    finish(running.front());
                    running.erase(running.begin());
                }
                running.push_back({std::string(mutations::KindName(kind)) + ": sample " + std::to_string(source) +
                                       ", mutation " + Narrow(run),
                                   StartProcess(Quoted(converter) + L" " + job), ::GetTickCount()});
                ++started;
                ++runs[mutations::KindName(kind)];
            }
        }
    }
    for (Run& run : running) finish(run);
    std::printf("%d runs of mutated pages through %s, %d of them converted; most memory %.1f MB (%s)\n", started,
                Narrow(converter).c_str(), converted, static_cast<double>(mostMemory) / 1048576.0,
                mostMemoryRun.c_str());
    for (mutations::Kind kind : mutations::kAllKinds) {
        const char* k = mutations::KindName(kind);
        std::printf("  %-17s %d runs: %d crashed, %d hung, %d left a message box\n", k, runs[k], crashed[k], hung[k],
                    boxed[k]);
    }
    for (const std::string& failure : failures) ADD_FAILURE() << failure;
    if (withBacktraces && !crashed.empty()) {
        const std::vector<BYTE> text = ReadFileBytes(backtraces);
        std::printf("Backtraces of the crashes (module offsets: addr2line -e <program> <image base + offset>):\n%.*s\n",
                    static_cast<int>(text.size()), reinterpret_cast<const char*>(text.data()));
    }
    // Most damage leaves a page that still converts: the jobs themselves
    // were sound, and the pages were read.
    ASSERT_GT(started, 0) << "no mutation named " << only;
    EXPECT_GT(converted, started / 2);
}

}  // namespace
