#include "event_names.h"

#include "product.h"
#include "text.h"

namespace tlvr {

EventNames MakeEventNames(bool legacyMode, std::u16string_view userName, std::uint32_t session) {
    if (legacyMode) {
        return {FormatText(u"%s_printevent", {kProductWord}), FormatText(u"%s_shared_printing_event", {kProductWord}),
                FormatText(u"%s_killevent", {kProductWord})};
    }
    return {FormatText(u"Global\\%s_%s_printevent_SESSION%d", {userName, kProductWord, session}),
            FormatText(u"Global\\%s_shared_printing_event", {kProductWord}),
            FormatText(u"Global\\%s_killevent", {kProductWord})};
}

// For a kill event named K and process 1234 the result is K_1234.
std::u16string OwnKillEventName(std::u16string_view killEventName, std::uint32_t processId) {
    return FormatText(u"%s_%d", {killEventName, processId});
}

}  // namespace tlvr
