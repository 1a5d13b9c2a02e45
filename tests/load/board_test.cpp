// board_test.cpp: velka-load's board rules without a board: answers fed to the answer watch
// as reads bring them (rows, line ends, error texts, prompts and echoes split over reads)
// under each named board's rules, and sources read by the Forth source rules.
#include <gtest/gtest.h>

#include <cmath>

#include "board.h"
#include "platform.h"

namespace {
double gdNow = 100; // the clock the watch reads: each read comes 10 ms after the last
} // namespace

double Now() {
    return gdNow;
}

namespace {

struct AnswerCase {
    const char* pszName;
    const char* pszBoard;
    std::vector<std::string> extraErrors; // as --error gives them
    std::string strLine;
    std::vector<std::string> reads;
    AnswerEnd afterReads; // what the reads end in
    AnswerEnd afterQuiet; // what the quiet time then makes of it; Open: none pending
    std::string strErrorRow;
    bool fEarlier = false;
    std::vector<std::string> extraOks = {}; // as --ok gives them
};

const AnswerCase kAnswers[] = {
    {"nivor: the first CR ends",
     "nivor",
     {},
     "1 .",
     {"1 .", " o", "k\r"},
     AnswerEnd::Accepted,
     AnswerEnd::Accepted,
     ""},
    {"nivor: an LF ends nothing",
     "nivor",
     {},
     "1 .",
     {"1 . ok\n"},
     AnswerEnd::Open,
     AnswerEnd::Open,
     ""},
    {"nivor: '~' rejects, the echo's too",
     "nivor",
     {},
     "x~",
     {"x~ ok\r\n"},
     AnswerEnd::Rejected,
     AnswerEnd::Rejected,
     "x~ ok"},
    {"nivor: the whole answer is the row",
     "nivor",
     {},
     "bad",
     {"bad ~ e", "rror\r"},
     AnswerEnd::Rejected,
     AnswerEnd::Rejected,
     "bad ~ error"},
    {"nivor: --error after the echo",
     "nivor",
     {"ERR"},
     "ERR 1",
     {"ERR 1 ok\r"},
     AnswerEnd::Accepted,
     AnswerEnd::Accepted,
     ""},
    {"nivor with --ok: '~' after the echo rejects",
     "nivor",
     {},
     "x",
     {"x ~ ?\r\n"},
     AnswerEnd::Open,
     AnswerEnd::Rejected,
     "~ ?",
     false,
     {" ok"}},
    {"gforth: ok and CR LF",
     "gforth",
     {},
     "1 2 + .",
     {"1 2 + . 3  ok\r\n"},
     AnswerEnd::Accepted,
     AnswerEnd::Accepted,
     ""},
    {"gforth: compiled, split over reads",
     "gforth",
     {},
     ": x",
     {": ", "x  comp", "iled", "\n"},
     AnswerEnd::Accepted,
     AnswerEnd::Accepted,
     ""},
    {"gforth: a prompt with no line end yet",
     "gforth",
     {},
     "1 .",
     {"1 . 1  ok"},
     AnswerEnd::Open,
     AnswerEnd::Open,
     ""},
    {"gforth: error rows end by quiet time",
     "gforth",
     {},
     "nosuchword",
     {"nosuchword \r\n:2: Undefined word\r\n>>>nosu", "chword<<<\r\nBacktrace:\r\n"},
     AnswerEnd::Open,
     AnswerEnd::Rejected,
     ":2: Undefined word"},
    {"gforth: a prompt in the echo accepts nothing",
     "gforth",
     {},
     "x ok",
     {"x ok", "\r\n:1: Undefined word\r\n>>>x<<<\r\n"},
     AnswerEnd::Open,
     AnswerEnd::Rejected,
     ":1: Undefined word"},
    {"an error text in the echo rejects nothing",
     "gforth",
     {"INCORRECT RESULT: "},
     ": e S\" INCORRECT RESULT: \" type ;",
     {": e S\" INCORRECT RES", "ULT: \" type ;  ok\r\n"},
     AnswerEnd::Accepted,
     AnswerEnd::Accepted,
     ""},
    {"an error text after the echo rejects despite the prompt",
     "gforth",
     {"INCORRECT RESULT: "},
     "{ 1 -> 2 }",
     {"{ 1 -> 2 } INCORRECT RESULT: { 1 -> 2 } ok\r\n"},
     AnswerEnd::Open,
     AnswerEnd::Rejected,
     "INCORRECT RESULT: { 1 -> 2 } ok"},
    {"pforth: an earlier answer's row before the echo",
     "pforth",
     {},
     "2 .",
     {"Stack<10> \r\n", "2 . 2    ok\r\n"},
     AnswerEnd::Accepted,
     AnswerEnd::Accepted,
     ""},
    {"pforth: a prompt before the echo accepts nothing",
     "pforth",
     {},
     "3 .",
     {"   ok\r\n"},
     AnswerEnd::Open,
     AnswerEnd::Open,
     ""},
    {"pforth: the echo alone, then quiet",
     "pforth",
     {},
     ": x",
     {": x "},
     AnswerEnd::Open,
     AnswerEnd::Accepted,
     ""},
    {"pforth: the error row after the echo",
     "pforth",
     {},
     "nosuchword",
     {"nosuchword nosuchword  ? - unrecognized word!\r\nStack<10> \r\nTHROW code = -13 \r\n"},
     AnswerEnd::Open,
     AnswerEnd::Rejected,
     "nosuchword  ? - unrecognized word!"},
    {"pforth: an error before the echo is the line before's",
     "pforth",
     {},
     "4 .",
     {"THROW code = -13 \r\n", "Undefined word!\r\n4 . 4    ok\r\n"},
     AnswerEnd::Open,
     AnswerEnd::Rejected,
     "THROW code = -13",
     true},
};

TEST(AnswerWatch, EndsAsEachBoardSays) {
    for (const AnswerCase& c : kAnswers) {
        SCOPED_TRACE(c.pszName);
        BoardRules rules;
        ASSERT_TRUE(FindBoard(c.pszBoard, &rules));
        rules.errors.insert(rules.errors.end(), c.extraErrors.begin(), c.extraErrors.end());
        rules.oks.insert(rules.oks.end(), c.extraOks.begin(), c.extraOks.end());
        AnswerWatch watch;
        StartAnswerWatch(&watch, rules, c.strLine + "\r");
        AnswerEnd end = AnswerEnd::Open;
        for (const std::string& strRead : c.reads) {
            gdNow += 0.01;
            end = FeedAnswerWatch(&watch, reinterpret_cast<const uint8_t*>(strRead.data()),
                                  strRead.size(), gdNow);
        }
        EXPECT_EQ(end, c.afterReads);
        const double dQuiet = AnswerWatchDeadline(&watch);
        if (c.afterReads == AnswerEnd::Open && c.afterQuiet != AnswerEnd::Open) {
            // Quiet time counts from the last byte, and not a moment sooner.
            ASSERT_NE(dQuiet, kForever);
            EXPECT_GT(dQuiet, gdNow);
            EXPECT_LE(dQuiet, gdNow + kErrorQuietSeconds + 1e-9);
            EXPECT_EQ(ExpireAnswerWatch(&watch, dQuiet - 0.001), AnswerEnd::Open);
        } else if (c.afterReads == AnswerEnd::Open) {
            EXPECT_EQ(dQuiet, kForever);
        }
        if (dQuiet != kForever) {
            EXPECT_EQ(ExpireAnswerWatch(&watch, dQuiet), c.afterQuiet);
        }
        EXPECT_EQ(watch.end, c.afterQuiet);
        if (watch.end == AnswerEnd::Rejected) {
            EXPECT_EQ(ErrorRow(&watch), c.strErrorRow);
        }
        EXPECT_EQ(watch.fEarlier, c.fEarlier);
    }
}

TEST(AnswerWatch, WhatFollowsTheEndBelongsToNoAnswer) {
    BoardRules rules;
    ASSERT_TRUE(FindBoard("pforth", &rules));
    AnswerWatch watch;
    StartAnswerWatch(&watch, rules, "1 .\r");
    const std::string strRead = "1 . 1    ok\r\nStack<10> \r\n";
    EXPECT_EQ(FeedAnswerWatch(&watch, reinterpret_cast<const uint8_t*>(strRead.data()),
                              strRead.size(), gdNow),
              AnswerEnd::Accepted);
    EXPECT_EQ(strRead.substr(watch.nUsed), "\nStack<10> \r\n");
    EXPECT_EQ(AnswerRows(&watch), std::vector<std::string>{"1 . 1    ok"});
}

TEST(AnswerWatch, OutOfTimeAnErrorStillRejects) {
    BoardRules rules;
    ASSERT_TRUE(FindBoard("gforth", &rules));
    AnswerWatch watch;
    StartAnswerWatch(&watch, rules, "drop\r");
    // A board that goes on printing its error: -t ends the wait, the line is rejected.
    const std::string strRead = "drop \r\n:3: Stack underflow\r\n>>>drop<<<\r\n$7F";
    FeedAnswerWatch(&watch, reinterpret_cast<const uint8_t*>(strRead.data()), strRead.size(),
                    gdNow);
    EXPECT_EQ(ExpireAnswerWatch(&watch, kForever), AnswerEnd::Rejected);
    EXPECT_EQ(ErrorRow(&watch), ":3: Stack underflow");
}

TEST(AnswerWatch, AnswersLongerThanWhatIsKept) {
    // A board that talks on (a dump, a runaway loop) before and after the echo: what is kept
    // is bounded, and the prompt and the error are still found.
    BoardRules rules;
    ASSERT_TRUE(FindBoard("gforth", &rules));
    const std::string strLong(5 * kAnswerKeep, 'x');
    for (const bool fError : {false, true}) {
        SCOPED_TRACE(fError ? "error" : "prompt");
        AnswerWatch watch;
        StartAnswerWatch(&watch, rules, "dump\r");
        const std::string strRead = strLong + "dump " + strLong + (fError ? ">>>" : "") + strLong +
                                    (fError ? "\r\n" : " ok\r\n");
        for (size_t at = 0; at < strRead.size(); at += 1000) {
            const std::string strPart = strRead.substr(at, 1000);
            FeedAnswerWatch(&watch, reinterpret_cast<const uint8_t*>(strPart.data()),
                            strPart.size(), gdNow);
        }
        EXPECT_LE(watch.strGot.size(), 2 * kAnswerKeep);
        EXPECT_EQ(ExpireAnswerWatch(&watch, kForever),
                  fError ? AnswerEnd::Rejected : AnswerEnd::Accepted);
        if (fError) {
            EXPECT_EQ(ErrorRow(&watch).substr(0, 3), "xxx");
        }
    }
}

// Sources through the Forth rules: the lines that go up as "LINE:TEXT|...", or the fault as
// "LINE!".
struct SourceCase {
    const char* pszName;
    std::string strSource;
    uint32_t nMaxLine;
    std::string strExpected;
};

const SourceCase kSources[] = {
    {"'\\' comments, blank lines", "\\ c\n\n: sq dup * ; \\ square\n", 0, "3:: sq dup * ;"},
    {"'(' over rows", "1 ( a\nb\nc ) 2 .\n( d ) 3\n", 0, "1:1|3:2 .|4:3"},
    {"parsing words keep their text", ".( a \\ b ) 1\nS\" ( x\" TYPE ( y )\nabort\" ( \" 2\n", 0,
     "1:.( a \\ b ) 1|2:S\" ( x\" TYPE|3:abort\" ( \" 2"},
    {"the next word after POSTPONE, ', CHAR", "POSTPONE \\ 1\n' ( drop\nchar ( emit ( c )\n", 0,
     "1:POSTPONE \\ 1|2:' ( drop|3:char ( emit"},
    {"not a comment where it is no word", "(x) 1\n1 \\x\n", 0, "1:(x) 1|2:1 \\x"},
    {"braces, tabs, CR line ends", "\t  { 1 -> 1 }\t\r\r\n2\r", 0, "1:{ 1 -> 1 }\t|3:2"},
    {"'(' open at the end: the file's last line", "1 .\n( never\nclosed\n", 0, "3!"},
    {"a line longer than the board takes", "123\n12345 \\ c\n", 4, "2!"},
};

TEST(ForthSource, ReadAsAForthReadsIt) {
    for (const SourceCase& c : kSources) {
        SCOPED_TRACE(c.pszName);
        std::vector<ForthLine> lines;
        uint32_t nLines = 0, nBad = 0;
        std::string strWhy;
        const std::vector<uint8_t> bytes(c.strSource.begin(), c.strSource.end());
        std::string strGot;
        if (ReadForthSource(bytes, c.nMaxLine, &lines, &nLines, &nBad, &strWhy)) {
            for (const ForthLine& line : lines)
                strGot +=
                    (strGot.empty() ? "" : "|") + std::to_string(line.nLine) + ":" + line.text;
        } else {
            strGot = std::to_string(nBad) + "!";
            EXPECT_FALSE(strWhy.empty());
        }
        EXPECT_EQ(strGot, c.strExpected);
    }
}

} // namespace
