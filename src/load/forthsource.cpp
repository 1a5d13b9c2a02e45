// forthsource.cpp: a source for a Forth board, read as its text interpreter reads a file it
// INCLUDEs, so that the same file goes up typed, one line at a time: '\' comments to the end
// of the line and '(' comments over as many lines as they run are left out where they stand
// as words, but not where a parsing word takes them as its text; blank lines and leading
// blanks are left out too, and every other byte goes as written. A typed line is read on its
// own, so a '(' comment that runs on must not reach the board: its next row would be words.
#include "board.h"

#include <cctype>

namespace {

struct TextWord {
    const char* pszName;
    char cEnd; // the text runs to this byte; 0: the word takes the next word
};

// The parsing words whose text may hold what would otherwise be a comment.
const TextWord kTextWords[] = {
    {".\"", '"'}, {"S\"", '"'}, {"C\"", '"'}, {"ABORT\"", '"'}, {".(", ')'},      {"POSTPONE", 0},
    {"'", 0},     {"[']", 0},   {"CHAR", 0},  {"[CHAR]", 0},    {"[COMPILE]", 0},
};

bool IsBlank(uint8_t b) {
    return b == ' ' || b == '\t';
}

// The word's text word, matched as Forth matches names, without regard to case.
const TextWord* FindTextWord(const std::string& strWord) {
    for (const TextWord& word : kTextWords) {
        const std::string strName = word.pszName;
        if (strName.size() != strWord.size()) continue;
        bool fSame = true;
        for (size_t i = 0; i < strName.size() && fSame; ++i)
            fSame = toupper(static_cast<unsigned char>(strWord[i])) == strName[i];
        if (fSame) return &word;
    }
    return nullptr;
}

struct Scan {
    const std::string* pRow = nullptr;
    size_t at = 0;
    std::string out;
    bool fCut = false; // a comment was left out: the blanks before it go too
};

// Copies the blanks at the place and passes over the word there: the word, or "" at the
// row's end.
std::string CopyWord(Scan* p) {
    const std::string& row = *p->pRow;
    while (p->at < row.size() && IsBlank(static_cast<uint8_t>(row[p->at])))
        p->out += row[p->at++];
    const size_t nStart = p->at;
    while (p->at < row.size() && !IsBlank(static_cast<uint8_t>(row[p->at])))
        ++p->at;
    return row.substr(nStart, p->at - nStart);
}

// One row of the file into the line that goes up; *pfInParen carries a '(' comment over rows.
std::string ReadRow(const std::string& row, bool* pfInParen) {
    Scan s;
    s.pRow = &row;
    for (;;) {
        if (*pfInParen) {
            const size_t nClose = row.find(')', s.at);
            s.fCut = true;
            if (nClose == std::string::npos) break;
            s.at = nClose + 1;
            *pfInParen = false;
        }
        const std::string strWord = CopyWord(&s);
        if (strWord.empty()) break;
        if (strWord == "\\") {
            s.fCut = true;
            break;
        }
        if (strWord == "(") {
            *pfInParen = true;
            if (s.at < row.size()) ++s.at; // the blank that ends the word
            continue;
        }
        s.out += strWord;
        const TextWord* pText = FindTextWord(strWord);
        if (!pText) continue;
        if (pText->cEnd == 0) {
            s.out += CopyWord(&s); // whatever the next word is, it is the parsing word's text
            continue;
        }
        if (s.at >= row.size()) break;
        const size_t nClose = row.find(pText->cEnd, s.at + 1);
        const size_t nEnd = nClose == std::string::npos ? row.size() : nClose + 1;
        s.out += row.substr(s.at, nEnd - s.at);
        s.at = nEnd;
    }
    std::string& out = s.out;
    if (s.fCut)
        while (!out.empty() && IsBlank(static_cast<uint8_t>(out.back())))
            out.pop_back();
    size_t nLead = 0;
    while (nLead < out.size() && IsBlank(static_cast<uint8_t>(out[nLead])))
        ++nLead;
    return out.substr(nLead);
}

} // namespace

bool ReadForthSource(const std::vector<uint8_t>& bytes, uint32_t nMaxLine,
                     std::vector<ForthLine>* pLines, uint32_t* pnLines, uint32_t* pnBadLine,
                     std::string* pstrWhy) {
    bool fInParen = false;
    uint32_t nLine = 0, nParenLine = 0;
    size_t at = 0;
    while (at < bytes.size()) {
        // CR, LF and CR LF each end a row, as the Nivor's reader has it.
        size_t nEnd = at;
        while (nEnd < bytes.size() && bytes[nEnd] != '\r' && bytes[nEnd] != '\n')
            ++nEnd;
        const std::string row(bytes.begin() + static_cast<long>(at),
                              bytes.begin() + static_cast<long>(nEnd));
        at = nEnd;
        if (at < bytes.size() && bytes[at++] == '\r' && at < bytes.size() && bytes[at] == '\n')
            ++at;
        ++nLine;
        const bool fWasInParen = fInParen;
        const std::string text = ReadRow(row, &fInParen);
        if (fInParen && !fWasInParen) nParenLine = nLine;
        if (text.empty()) continue;
        if (nMaxLine && text.size() > nMaxLine) {
            *pnBadLine = nLine;
            *pstrWhy = "a line of " + std::to_string(text.size()) +
                       " characters: the board takes " + std::to_string(nMaxLine) + " at most";
            return false;
        }
        pLines->push_back({nLine, text});
    }
    *pnLines = nLine;
    if (fInParen) {
        *pnBadLine = nLine;
        *pstrWhy = "the comment \"(\" of line " + std::to_string(nParenLine) +
                   " is not closed by \")\": nothing sent";
        return false;
    }
    return true;
}
