// resetopt.cpp: the reset a user asks for (--reset, and a caller's through the session's
// door) as text: "dtr", "rts" or "break", with ":MS" for the pulse's length.
#include "load.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr long kMaxPulseMs = 10000; // a longer pulse is a slip of the keyboard

} // namespace

bool ParseReset(const char* psz, ResetOptions* pReset) {
    const char* pszColon = strchr(psz, ':');
    const std::string strName(psz, pszColon ? static_cast<size_t>(pszColon - psz) : strlen(psz));
    if (strName == "dtr")
        pReset->signal = LineSignal::Dtr;
    else if (strName == "rts")
        pReset->signal = LineSignal::Rts;
    else if (strName == "break")
        pReset->signal = LineSignal::Break;
    else
        return false;
    pReset->dPulseSeconds = 0;
    if (pszColon) {
        char* pEnd = nullptr;
        const long nMs = strtol(pszColon + 1, &pEnd, 10);
        if (pEnd == pszColon + 1 || *pEnd != '\0' || nMs < 1 || nMs > kMaxPulseMs) return false;
        pReset->dPulseSeconds = static_cast<double>(nMs) / 1000;
    }
    pReset->fReset = true;
    return true;
}

std::string ResetText(const ResetOptions& reset) {
    std::string s = reset.signal == LineSignal::Dtr   ? "dtr"
                    : reset.signal == LineSignal::Rts ? "rts"
                                                      : "break";
    const long nMs = std::lround(reset.dPulseSeconds * 1000);
    return nMs > 0 ? s + ":" + std::to_string(nMs) : s;
}
