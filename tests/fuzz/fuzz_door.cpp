// fuzz_door.cpp: libFuzzer target of the messages through velka-load's door (doorwire.cpp),
// which another program writes: a stream of bytes in pieces, as reads deliver it. Each
// message taken must be the bytes a reference reading of the length says, encode back to
// them, and a request that decodes must decode the same again from its own encoding.
#include "fuzz_util.h"
#include "load.h"

#include <algorithm>
#include <string>

namespace {

constexpr size_t kHeader = 1; // the seed of the pieces
constexpr size_t kLengthSize = 4;

size_t DeclaredLength(const std::string& s) {
    size_t n = 0;
    for (size_t i = 0; i < kLengthSize; ++i)
        n |= static_cast<size_t>(static_cast<uint8_t>(s[i])) << (8 * i);
    return n;
}

void CheckRequest(const std::string& strText) {
    HandOff req, again;
    std::string strWhy;
    if (!DecodeHandOff(strText, &req, &strWhy)) {
        FUZZ_CHECK(!strWhy.empty());
        return;
    }
    FUZZ_CHECK(!req.strDir.empty() && !req.files.empty());
    FUZZ_CHECK(DecodeHandOff(EncodeHandOff(req), &again, &strWhy));
    FUZZ_CHECK(again.strDir == req.strDir && again.files == req.files);
    FUZZ_CHECK(again.dTimeout == req.dTimeout && again.nBaud == req.nBaud);
    FUZZ_CHECK(again.fVisible == req.fVisible && again.fBar == req.fBar);
    FUZZ_CHECK(again.reset.fReset == req.reset.fReset && again.reset.signal == req.reset.signal &&
               again.reset.dPulseSeconds == req.reset.dPulseSeconds);
    FUZZ_CHECK(again.strBoard == req.strBoard);
}

// Takes what is whole; false once the stream is no stream of messages.
bool TakeAll(std::string* pBuf) {
    for (;;) {
        const std::string before = *pBuf;
        char cKind = 0;
        std::string strText;
        const int nTaken = TakeDoorMessage(pBuf, &cKind, &strText);
        const size_t n = before.size() >= kLengthSize ? DeclaredLength(before) : 0;
        if (nTaken < 0) {
            FUZZ_CHECK(n == 0 || n > kMaxDoorMessage);
            return false;
        }
        if (nTaken == 0) {
            FUZZ_CHECK(*pBuf == before);
            FUZZ_CHECK(before.size() < kLengthSize || before.size() < kLengthSize + n);
            return true;
        }
        FUZZ_CHECK(DoorMessage(cKind, strText) == before.substr(0, kLengthSize + n));
        FUZZ_CHECK(*pBuf == before.substr(kLengthSize + n));
        if (cKind == kDoorRequest) CheckRequest(strText);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pb, size_t n) {
    if (n < kHeader) return 0;
    fuzz::Splitter split(pb[0], fuzz::kPieceClasses[pb[0] & 7]);
    std::string strBuf;
    for (size_t at = kHeader; at < n;) {
        const size_t nPiece = std::min(split.Next() + 1, n - at);
        strBuf.append(reinterpret_cast<const char*>(pb + at), nPiece);
        at += nPiece;
        if (!TakeAll(&strBuf)) return 0; // the session hangs up on such a caller
    }
    // Every request's text also goes through the decoder whole, as a message of its own.
    CheckRequest(std::string(reinterpret_cast<const char*>(pb + kHeader), n - kHeader));
    return 0;
}
