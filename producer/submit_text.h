// Platform-free parts of the job producer: its command line and the split of
// input text into pages.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tlvr {

enum class SubmitAction { Submit, Install, Kill, Help };

// Whose job the producer stores, and so which event it sets.
enum class JobTarget {
    User,    // the user's own (the jobs key of the logon name); the user's print event of this session
    Shared,  // any user's ("Shared"); the shared printing event
    System,  // the old place's "SYSTEM"; the user's print event
    Legacy,  // the old place's "Print Job"; the legacy print event
};

// Old place only: the bound on the wait for the previous job of the same
// value to be taken.
constexpr int kDefaultHandoverWaitSeconds = 60;
constexpr int kMaxHandoverWaitSeconds = 3600;

struct SubmitOptions {
    SubmitAction action = SubmitAction::Submit;
    JobTarget target = JobTarget::User;
    bool signal = true;
    bool oldPlace = false;   // a user's or shared job in the old place's value
    bool filesOnly = false;  // the job's files alone: no value, no event
    bool glyphs = false;
    bool emfInput = false;
    std::u16string font = u"Courier New";
    int points = 10;
    int handoverWaitSeconds = kDefaultHandoverWaitSeconds;
    std::u16string directory;            // empty: the default job directory
    std::vector<std::u16string> inputs;  // empty or "-": standard input
};

// Parses the arguments after the program name. On failure returns nothing
// and says why in `error`.
[[nodiscard]] std::optional<SubmitOptions> ParseSubmitArguments(const std::vector<std::u16string>& args,
                                                                std::u16string& error);

[[nodiscard]] const char16_t* SubmitUsage();

// Input text as UTF-16: UTF-16LE behind FF FE, otherwise UTF-8 (a leading
// EF BB BF is dropped).
[[nodiscard]] std::u16string DecodeInputText(const std::string& bytes);

// Lines of the text (split at CR LF, LF or CR) laid on pages of at most
// linesPerPage lines; a form feed starts a new page. A final line break or
// form feed adds nothing; empty text gives one empty page.
[[nodiscard]] std::vector<std::vector<std::u16string>> SplitIntoPages(const std::u16string& text,
                                                                      std::size_t linesPerPage);

}  // namespace tlvr
