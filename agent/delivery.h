// Processing of a picked-up job: helper programs, then delivery to the client.
#pragma once

#include <windows.h>

#include <string>

namespace tlvr {

// Runs the job from the delivery settings to the closing steps.
void DeliverJob(const std::u16string& jobFile);

}  // namespace tlvr
