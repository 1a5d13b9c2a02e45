// doorwire.cpp: the messages through the session's door, as bytes: each a 4-byte length
// (little-endian), a kind and its text; and the request a caller hands over, fields ended by
// a NUL (which no path holds). What comes in here comes from another program: every length
// is checked before it is used.
#include "load.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr char kProtocol[] = "velka-load 1"; // the request's first field
constexpr size_t kLengthSize = 4;
constexpr size_t kQuotedSize = 40; // of a field not taken, in the reason
constexpr size_t kNumberSize = 32; // a number as %.17g writes it

bool ParseCount(const std::string& s, int* pn) {
    if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *pn = atoi(s.c_str());
    return true;
}

std::string Field(const char* pszKey, const std::string& strValue) {
    return std::string(pszKey) + "=" + strValue + '\0';
}

bool ParseSeconds(const std::string& s, double* pd) {
    char* pEnd = nullptr;
    const double d = strtod(s.c_str(), &pEnd);
    if (s.empty() || *pEnd != '\0' || !(d >= 0) || d > 1e6) return false;
    *pd = d;
    return true;
}

bool ParseFlag(const std::string& s, bool* pf) {
    if (s != "0" && s != "1") return false;
    *pf = s == "1";
    return true;
}

bool TakeField(HandOff* pReq, const std::string& strKey, const std::string& strValue) {
    if (strKey == "dir") {
        pReq->strDir = strValue;
        return !strValue.empty();
    }
    if (strKey == "file") {
        pReq->files.push_back(strValue);
        return !strValue.empty();
    }
    if (strKey == "timeout") return ParseSeconds(strValue, &pReq->dTimeout);
    if (strKey == "visible") return ParseFlag(strValue, &pReq->fVisible);
    if (strKey == "bar") return ParseFlag(strValue, &pReq->fBar);
    if (strKey == "baud") return ParseCount(strValue, &pReq->nBaud); // the session checks it
    if (strKey == "reset") return ParseReset(strValue.c_str(), &pReq->reset);
    if (strKey == "board") {
        pReq->strBoard = strValue;
        return !strValue.empty();
    }
    return true; // a later version's: what it asks beyond this one is not done
}

} // namespace

std::string DoorMessage(char cKind, const std::string& strText) {
    const size_t n = strText.size() + 1;
    std::string s(kLengthSize, '\0');
    for (size_t i = 0; i < kLengthSize; ++i)
        s[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    s += cKind;
    return s + strText;
}

int TakeDoorMessage(std::string* pBuf, char* pcKind, std::string* pstrText) {
    if (pBuf->size() < kLengthSize) return 0;
    size_t n = 0;
    for (size_t i = 0; i < kLengthSize; ++i)
        n |= static_cast<size_t>(static_cast<uint8_t>((*pBuf)[i])) << (8 * i);
    if (n == 0 || n > kMaxDoorMessage) return -1;
    if (pBuf->size() < kLengthSize + n) return 0;
    *pcKind = (*pBuf)[kLengthSize];
    pstrText->assign(*pBuf, kLengthSize + 1, n - 1);
    pBuf->erase(0, kLengthSize + n);
    return 1;
}

std::string EncodeHandOff(const HandOff& req) {
    std::string s = std::string(kProtocol) + '\0';
    s += Field("dir", req.strDir);
    for (const std::string& strFile : req.files)
        s += Field("file", strFile);
    char sz[kNumberSize];
    snprintf(sz, sizeof sz, "%.17g", req.dTimeout);
    s += Field("timeout", sz);
    s += Field("visible", req.fVisible ? "1" : "0");
    s += Field("bar", req.fBar ? "1" : "0");
    if (req.nBaud) s += Field("baud", std::to_string(req.nBaud));
    if (req.reset.fReset) s += Field("reset", ResetText(req.reset));
    if (!req.strBoard.empty()) s += Field("board", req.strBoard);
    return s;
}

bool DecodeHandOff(const std::string& strPayload, HandOff* pReq, std::string* pstrWhy) {
    // Fields each ended by a NUL, which no path holds: the version, then KEY=VALUE.
    *pReq = HandOff{};
    size_t at = 0;
    bool fFirst = true;
    while (at < strPayload.size()) {
        const size_t end = strPayload.find('\0', at);
        if (end == std::string::npos) {
            *pstrWhy = "a field not ended";
            return false;
        }
        const std::string strField = strPayload.substr(at, end - at);
        at = end + 1;
        if (fFirst) {
            fFirst = false;
            if (strField == kProtocol) continue;
            *pstrWhy = "another version of velka-load (" + strField.substr(0, kQuotedSize) + ")";
            return false;
        }
        const size_t eq = strField.find('=');
        if (eq == std::string::npos ||
            !TakeField(pReq, strField.substr(0, eq), strField.substr(eq + 1))) {
            *pstrWhy = "a field it does not take (" + strField.substr(0, kQuotedSize) + ")";
            return false;
        }
    }
    if (fFirst || pReq->strDir.empty() || pReq->files.empty()) {
        *pstrWhy = "no files, or no folder to find them in";
        return false;
    }
    return true;
}
