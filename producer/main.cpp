// vpsubmit: the printer side of TALVERIN as a command-line tool.
#include "producer.h"
#include "text.h"
#include "unique_handle.h"
#include "wide.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The input ends at a zero-byte read, or at a broken pipe, which is how a pipe's writer closing
// shows; any other read error fails, leaving in bytes whatever was read so far.
bool ReadAll(HANDLE handle, std::string& bytes) {
    char chunk[65536];
    DWORD read = 0;
    for (;;) {
        if (!::ReadFile(handle, chunk, sizeof chunk, &read, nullptr)) return ::GetLastError() == ERROR_BROKEN_PIPE;
        if (read == 0) return true;
        bytes.append(chunk, read);
    }
}

// Each text is flushed at once, so that stdout and stderr appear in the order they were printed.
void Print(FILE* stream, const std::u16string& text) {
    const std::string utf8 = tlvr::Utf16ToUtf8(text);
    std::fwrite(utf8.data(), 1, utf8.size(), stream);
    std::fflush(stream);
}

// A parse failure prints its reason and the usage to stderr and returns kSubmitUsage; Help prints
// the usage and returns before the action output is printed.
int Run(int argc, wchar_t** argv) {
    std::vector<std::u16string> args;
    for (int i = 1; i < argc; ++i) args.push_back(tlvr::U16(argv[i]));
    std::u16string error;
    const std::optional<tlvr::SubmitOptions> options = tlvr::ParseSubmitArguments(args, error);
    if (!options) {
        Print(stderr, u"vpsubmit: " + error + u"\n" + tlvr::SubmitUsage());
        return tlvr::kSubmitUsage;
    }
    tlvr::ProducerOutput output;
    int code = tlvr::kSubmitOk;
    switch (options->action) {
    case tlvr::SubmitAction::Help:
        Print(stdout, tlvr::SubmitUsage());
        return tlvr::kSubmitOk;
    case tlvr::SubmitAction::Install:
        code = tlvr::InstallPrinter(output);
        break;
    case tlvr::SubmitAction::Kill:
        code = tlvr::SetKillEvent(output);
        break;
    case tlvr::SubmitAction::Submit: {
        std::vector<std::u16string> texts;
        // With EMF input the paths reach SubmitJob through the options and texts stays empty; text
        // input with no files named reads standard input as "-".
        if (!options->emfInput) {
            std::vector<std::u16string> inputs = options->inputs;
            if (inputs.empty()) inputs.push_back(u"-");
            for (const std::u16string& input : inputs) {
                std::string bytes;
                bool ok;
                if (input == u"-") {
                    ok = ReadAll(::GetStdHandle(STD_INPUT_HANDLE), bytes);
                } else {
                    tlvr::UniqueFile file(::CreateFileW(tlvr::W(input), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                        OPEN_EXISTING, 0, nullptr));
                    ok = file && ReadAll(file.get(), bytes);
                }
                // One unreadable input ends the run before SubmitJob is called, so no job is
                // started.
                if (!ok) {
                    Print(stderr, tlvr::FormatText(u"vpsubmit: cannot read %s; no job was made\n", {input}));
                    return tlvr::kSubmitFailed;
                }
                texts.push_back(tlvr::DecodeInputText(bytes));
            }
        }
        code = tlvr::SubmitJob(*options, texts, output);
        break;
    }
    }
    // The action's normal output goes to stdout first, then its errors to stderr.
    Print(stdout, output.out);
    Print(stderr, output.err);
    return code;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    try {
        return Run(argc, argv);
    } catch (...) {
        std::fputs("vpsubmit: out of memory\n", stderr);
        return tlvr::kSubmitFailed;
    }
}
