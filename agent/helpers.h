// The helper programs beside the agent: preprocessor, progress indicator, converter.
#pragma once

#include "unique_handle.h"

#include <string>

namespace tlvr {

// Runs preprocess.exe and waits for it; false when it cannot be started.
[[nodiscard]] bool RunPreprocessor(const std::u16string& jobFile);
// False when the preprocessor cancelled the job ("Cancel" in [Document]).
[[nodiscard]] bool ReadPreprocessingResult(const std::u16string& jobFile);
// Starts progress.exe; its process handle, or none.
[[nodiscard]] UniqueKernelHandle StartProgressIndicator(const std::u16string& jobFile);
// Runs tlvrdisp.exe and waits for it. When it cannot be started it reports
// 0xF010, deletes the job description file and returns false.
[[nodiscard]] bool RunConverter(const std::u16string& jobFile);
// Asks the progress indicator's window to close and releases the handle.
void CloseProgressIndicator(UniqueKernelHandle process);

}  // namespace tlvr
