// board.cpp: the named boards and the answer watch. Under the Nivor's rules an answer ends at
// its first CR, and a '~' anywhere before it rejects the line, as Velka has always read it.
// A Forth board answers over rows and in its own words: its answer begins after the echo of
// the line (what comes before the echo is the end of an earlier answer, shown, never taken
// for this one), is accepted by a prompt followed by a line end, and rejected by an error
// text after the echo, once the board has fallen quiet, since real Forths print several rows
// of error and no prompt after them.
#include "board.h"

#include <algorithm>
#include <cstdio>

#include "platform.h"

namespace {

constexpr uint8_t kCR = 0x0D;
constexpr uint8_t kLF = 0x0A;
constexpr size_t kNivorKeep = 256; // what Velka keeps of one answer, and shows

struct NamedBoard {
    const char* pszName;
    const char* pszAbout;
    void (*pSet)(BoardRules*);
};

void SetNivor(BoardRules* p) {
    *p = BoardRules{};
}

void SetGforth(BoardRules* p) {
    *p = BoardRules{};
    p->name = "gforth";
    p->oks = {" ok", " compiled"};
    // gforth marks the word that failed, ">>>word<<<", under every error's row.
    p->errors = {">>>"};
    p->fTilde = false;
    p->fForth = true;
    p->nMaxLine = 0;
}

void SetPforth(BoardRules* p) {
    *p = BoardRules{};
    p->name = "pforth";
    p->oks = {" ok"};
    p->errors = {"THROW code = ", "UNDERFLOW!"};
    p->fTilde = false;
    // Inside an unfinished definition or a skipped [IF] it answers with the echo alone.
    p->dEchoQuiet = 0.1;
    p->fForth = true;
    p->nMaxLine = 255; // its text input buffer
}

const NamedBoard kBoards[] = {
    {"nivor", "the Nivor: its sources, the first CR ends an answer, '~' rejects", SetNivor},
    {"gforth", "GNU Forth (tested here, Debian's gforth 0.7)", SetGforth},
    {"pforth", "pForth (tested here, Debian's pforth 2.0)", SetPforth},
};

bool IsLineEnd(uint8_t b) {
    return b == kCR || b == kLF;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

bool EndsWith(const std::string& s, size_t nEnd, size_t nFrom, const std::string& strText) {
    return !strText.empty() && nEnd >= nFrom + strText.size() &&
           s.compare(nEnd - strText.size(), strText.size(), strText) == 0;
}

void AppendEscaped(std::string* p, uint8_t b) {
    if (b < 0x20 || b >= 0x7F) {
        char sz[5];
        snprintf(sz, sizeof sz, "\\x%02X", b);
        *p += sz;
    } else {
        *p += static_cast<char>(b);
    }
}

// Whether s[nFrom, nEnd) holds one of the board's error texts.
bool HoldsError(const BoardRules& rules, const std::string& s, size_t nFrom, size_t nEnd) {
    const std::string strRow = s.substr(nFrom, nEnd - nFrom);
    if (rules.fTilde && strRow.find('~') != std::string::npos) return true;
    for (const std::string& strText : rules.errors)
        if (strRow.find(strText) != std::string::npos) return true;
    return false;
}

// Lets go of the front of a long answer; a place the watch looks from that was in it looks
// from the new front.
void TrimFront(AnswerWatch* w) {
    if (w->strGot.size() < 2 * kAnswerKeep) return;
    const size_t nCut = w->strGot.size() - kAnswerKeep;
    w->strGot.erase(0, nCut);
    w->nDropped += nCut;
    for (size_t* pAt : {&w->nRowAt, &w->nEchoSearch, &w->nAnswerAt, &w->nErrorRowAt})
        if (*pAt != SIZE_MAX) *pAt -= std::min(*pAt, nCut);
}

// The Nivor's: the first CR ends the answer; '~' anywhere, or a text given with --error
// after the echo, rejects it.
AnswerEnd FeedFirstCR(AnswerWatch* w, uint8_t b) {
    if (w->strGot.size() < kNivorKeep) w->strGot += static_cast<char>(b);
    if (b == '~' && w->pRules->fTilde) w->nErrorRowAt = 0;
    if (b != kCR) return AnswerEnd::Open;
    if (!w->pRules->errors.empty()) {
        const std::string& s = w->strGot;
        const size_t nEcho =
            s.compare(0, w->strEcho.size(), w->strEcho) == 0 ? w->strEcho.size() : 0;
        for (const std::string& strText : w->pRules->errors)
            if (s.find(strText, nEcho) != std::string::npos) w->nErrorRowAt = 0;
    }
    return w->nErrorRowAt != SIZE_MAX ? AnswerEnd::Rejected : AnswerEnd::Accepted;
}

AnswerEnd FeedRows(AnswerWatch* w, uint8_t b) {
    const BoardRules& rules = *w->pRules;
    w->strGot += static_cast<char>(b);
    const std::string& s = w->strGot;
    const size_t nEnd = s.size();
    if (w->nAnswerAt == SIZE_MAX) {
        // The echo is the line as sent, on no row of its own: a line end before it has come
        // ends a row of an earlier answer, whose errors are the line before's.
        const size_t nFound = s.find(w->strEcho, w->nEchoSearch);
        if (nFound == std::string::npos) {
            if (IsLineEnd(b)) {
                if (w->nErrorRowAt == SIZE_MAX && HoldsError(rules, s, w->nRowAt, nEnd - 1)) {
                    w->nErrorRowAt = w->nRowAt;
                    w->fEarlier = true;
                }
                w->nRowAt = w->nEchoSearch = nEnd;
            } else if (nEnd > w->nEchoSearch + w->strEcho.size()) {
                w->nEchoSearch = nEnd - w->strEcho.size();
            }
            return AnswerEnd::Open;
        }
        w->nAnswerAt = nFound + w->strEcho.size();
    }
    if (IsLineEnd(b)) w->nRowAt = nEnd;
    if (w->nErrorRowAt != SIZE_MAX) return AnswerEnd::Open; // quiet time ends it
    bool fError = rules.fTilde && b == '~';
    for (const std::string& strText : rules.errors)
        fError = fError || EndsWith(s, nEnd, w->nAnswerAt, strText);
    if (fError) {
        w->nErrorRowAt = w->nAnswerAt;
        return AnswerEnd::Open;
    }
    if (IsLineEnd(b))
        for (const std::string& strText : rules.oks)
            if (EndsWith(s, nEnd - 1, w->nAnswerAt, strText)) return AnswerEnd::Accepted;
    return AnswerEnd::Open;
}

} // namespace

bool FindBoard(const std::string& strName, BoardRules* pRules) {
    for (const NamedBoard& board : kBoards) {
        if (strName == board.pszName) {
            board.pSet(pRules);
            return true;
        }
    }
    return false;
}

std::string ListBoards() {
    std::string s;
    for (const NamedBoard& board : kBoards) {
        BoardRules rules;
        board.pSet(&rules);
        s += std::string(board.pszName) + ": " + board.pszAbout + "\n    " + DescribeBoard(rules) +
             "\n";
    }
    return s;
}

std::string DescribeBoard(const BoardRules& rules) {
    std::string s = "board " + rules.name + " (";
    if (rules.oks.empty()) {
        s += "the first CR ends an answer";
    } else {
        s += "accepted by";
        for (const std::string& strText : rules.oks)
            s += " \"" + strText + "\"";
        s += " and a line end";
    }
    if (rules.fTilde) s += ", '~' rejects";
    if (!rules.errors.empty()) {
        s += ", rejected by";
        for (const std::string& strText : rules.errors)
            s += " \"" + strText + "\"";
    }
    if (rules.dEchoQuiet > 0) {
        char sz[64];
        snprintf(sz, sizeof sz, ", %g s of quiet after the echo accepts", rules.dEchoQuiet);
        s += sz;
    }
    s += rules.fForth ? "; Forth sources" : "; the Nivor's sources";
    if (rules.nMaxLine) s += ", lines up to " + std::to_string(rules.nMaxLine) + " characters";
    return s + ")";
}

void StartAnswerWatch(AnswerWatch* pWatch, const BoardRules& rules, const std::string& strLine) {
    *pWatch = AnswerWatch{};
    pWatch->pRules = &rules;
    pWatch->strEcho = strLine;
    while (!pWatch->strEcho.empty() && IsLineEnd(static_cast<uint8_t>(pWatch->strEcho.back())))
        pWatch->strEcho.pop_back();
    pWatch->dLastByte = Now();
}

AnswerEnd FeedAnswerWatch(AnswerWatch* pWatch, const uint8_t* pb, size_t n, double dNow) {
    pWatch->nUsed = 0;
    if (pWatch->end != AnswerEnd::Open) return pWatch->end;
    const bool fRows = !pWatch->pRules->oks.empty();
    for (size_t i = 0; i < n && pWatch->end == AnswerEnd::Open; ++i) {
        pWatch->end = fRows ? FeedRows(pWatch, pb[i]) : FeedFirstCR(pWatch, pb[i]);
        ++pWatch->nBytes;
        ++pWatch->nUsed;
        if (fRows) TrimFront(pWatch);
    }
    if (n) pWatch->dLastByte = dNow;
    return pWatch->end;
}

double AnswerWatchDeadline(const AnswerWatch* pWatch) {
    if (pWatch->end != AnswerEnd::Open || pWatch->pRules->oks.empty()) return kForever;
    if (pWatch->nErrorRowAt != SIZE_MAX) return pWatch->dLastByte + kErrorQuietSeconds;
    if (pWatch->pRules->dEchoQuiet > 0 && pWatch->nAnswerAt != SIZE_MAX)
        return pWatch->dLastByte + pWatch->pRules->dEchoQuiet;
    return kForever;
}

AnswerEnd ExpireAnswerWatch(AnswerWatch* pWatch, double dNow) {
    const double dWhen = AnswerWatchDeadline(pWatch);
    if (dWhen == kForever || (dNow != kForever && dNow < dWhen)) return pWatch->end;
    pWatch->end = pWatch->nErrorRowAt != SIZE_MAX ? AnswerEnd::Rejected : AnswerEnd::Accepted;
    return pWatch->end;
}

std::vector<std::string> EscapedRows(const std::string& strText, bool fRows) {
    std::vector<std::string> rows(1);
    for (const char c : strText) {
        const uint8_t b = static_cast<uint8_t>(c);
        if (!IsLineEnd(b)) {
            AppendEscaped(&rows.back(), b);
        } else if (fRows && !rows.back().empty()) {
            rows.emplace_back();
        }
    }
    if (fRows && rows.back().empty()) rows.pop_back();
    return rows;
}

std::vector<std::string> AnswerRows(const AnswerWatch* pWatch) {
    const bool fRows = !pWatch->pRules->oks.empty();
    std::vector<std::string> rows = EscapedRows(pWatch->strGot, fRows);
    if (rows.empty()) rows.emplace_back();
    return rows;
}

std::string ErrorRow(const AnswerWatch* pWatch) {
    if (pWatch->pRules->oks.empty()) return AnswerRows(pWatch)[0];
    const std::string& s = pWatch->strGot;
    size_t i = std::min(pWatch->nErrorRowAt, s.size());
    for (;;) {
        while (i < s.size() && IsBlank(s[i]))
            ++i;
        if (i >= s.size() || !IsLineEnd(static_cast<uint8_t>(s[i]))) break;
        ++i;
    }
    std::string strRow;
    for (; i < s.size() && !IsLineEnd(static_cast<uint8_t>(s[i])); ++i)
        AppendEscaped(&strRow, static_cast<uint8_t>(s[i]));
    while (!strRow.empty() && strRow.back() == ' ')
        strRow.pop_back();
    return strRow;
}
