// fuzz_telnet.cpp: libFuzzer target of velka-load's Telnet decoder (DecodeTelnet), which
// takes a network serial server's bytes. The data it passes on must be what a reference
// decoder of the whole input gives, however the bytes are split into reads and whether
// they are decoded in place; its replies are whole option commands, never a request for
// an option it refuses; and what the encoder sends comes back through it unchanged.
#include "fuzz_util.h"
#include "telnet.h"

#include <cstring>
#include <vector>

namespace {

// Input layout: the split seed and the piece class (bits 0-2), then the server's bytes.
constexpr size_t kHeader = 1;

// The reference: the whole input at once, indexed, with the server's binary option the
// only state that changes what data means.
std::vector<uint8_t> ReferenceData(const uint8_t* pb, size_t n) {
    std::vector<uint8_t> data;
    bool fBinary = false, fAfterCr = false;
    size_t i = 0;
    while (i < n) {
        const uint8_t b = pb[i++];
        if (b != kTelnetIac) {
            if (b == 0 && fAfterCr) {
                fAfterCr = false;
                continue;
            }
            fAfterCr = b == '\r' && !fBinary;
            data.push_back(b);
            continue;
        }
        if (i >= n) break;
        const uint8_t bCommand = pb[i++];
        if (bCommand == kTelnetIac) {
            data.push_back(kTelnetIac);
            fAfterCr = false;
        } else if (bCommand >= kTelnetWill && bCommand <= kTelnetDont) {
            if (i >= n) break;
            const uint8_t bOption = pb[i++];
            if (bOption == kOptionBinary && bCommand == kTelnetWill) fBinary = true;
            if (bOption == kOptionBinary && bCommand == kTelnetWont) fBinary = false;
        } else if (bCommand == kTelnetSb) {
            // To the first IAC not doubled; a command other than SE there is taken as one.
            while (i < n) {
                if (pb[i] != kTelnetIac) {
                    ++i;
                } else if (i + 1 < n && pb[i + 1] == kTelnetIac) {
                    i += 2;
                } else {
                    // IAC SE ends it; IAC and any other command end it and are that command.
                    if (i + 1 < n && pb[i + 1] == kTelnetSe) i += 2;
                    break;
                }
            }
        }
    }
    return data;
}

// Replies are IAC, a verb and an option; the decoder agrees to no option but its own.
void CheckReplies(const std::vector<uint8_t>& v) {
    FUZZ_CHECK(v.size() % 3 == 0);
    for (size_t i = 0; i < v.size(); i += 3) {
        FUZZ_CHECK(v[i] == kTelnetIac);
        FUZZ_CHECK(v[i + 1] >= kTelnetWill && v[i + 1] <= kTelnetDont);
        if (v[i + 1] == kTelnetWill || v[i + 1] == kTelnetDo)
            FUZZ_CHECK(v[i + 2] == kOptionBinary || v[i + 2] == kOptionComPort);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeader) return 0;
    const uint8_t* pb = data + kHeader;
    const size_t n = size - kHeader;

    // In pieces, each decoded in place, as the line's reads are.
    TelnetState state;
    std::vector<uint8_t> got, replies;
    fuzz::Splitter split(data[0], fuzz::kPieceClasses[data[0] & 7]);
    for (size_t at = 0; at < n;) {
        const size_t nPiece = std::min(split.Next(), n - at);
        std::vector<uint8_t> piece(pb + at, pb + at + nPiece);
        const size_t nData =
            DecodeTelnet(&state, piece.data(), piece.size(), piece.data(), &replies);
        FUZZ_CHECK(nData <= nPiece);
        got.insert(got.end(), piece.begin(), piece.begin() + static_cast<long>(nData));
        at += nPiece;
    }
    FUZZ_CHECK(got == ReferenceData(pb, n));
    CheckReplies(replies);

    // Whole, into a buffer of its own: the same data and the same replies.
    TelnetState whole;
    std::vector<uint8_t> out(n), wholeReplies;
    out.resize(DecodeTelnet(&whole, pb, n, out.data(), &wholeReplies));
    FUZZ_CHECK(out == got);
    FUZZ_CHECK(wholeReplies == replies);
    FUZZ_CHECK(whole.fmReplied == state.fmReplied && whole.nServerBaud == state.nServerBaud);

    // The input as data, encoded for a server with binary off (NVT) or on, comes back.
    for (const bool fBinary : {false, true}) {
        TelnetState us, them;
        us.aUs[kOptionBinary] = fBinary ? TelnetOption::On : TelnetOption::Off;
        them.aHim[kOptionBinary] = us.aUs[kOptionBinary];
        std::vector<uint8_t> wire, back, none;
        EncodeTelnet(&us, pb, n, &wire);
        back.resize(wire.size());
        back.resize(DecodeTelnet(&them, wire.data(), wire.size(), back.data(), &none));
        FUZZ_CHECK(none.empty());
        FUZZ_CHECK(back == std::vector<uint8_t>(pb, pb + n));
    }
    return 0;
}
