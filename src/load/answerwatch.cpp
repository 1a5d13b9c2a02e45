// answerwatch.cpp: when the board's answer to a line typed in the session has ended, so
// that the next line may go. The answer is read by the shared scanner, as an upload's is:
// it ends at its CR, and a '~' before it rejects the line.
#include "load.h"

void StartAnswerWatch(AnswerWatch* pWatch, const std::string& strLine) {
    (void)strLine; // the scanner needs only the answer
    // The scanner's state is the upload's too: an upload starts its own lines afresh.
    gwRXCol = 0;
    gUploadSync = 0;
    gfUpError = 0;
    pWatch->end = AnswerEnd::Open;
}

AnswerEnd FeedAnswerWatch(AnswerWatch* pWatch, const uint8_t* pb, size_t n, double dNow) {
    (void)dNow; // the scanner's answers end at a byte, never after a quiet time
    if (pWatch->end != AnswerEnd::Open) return pWatch->end;
    ScanCommBlock(reinterpret_cast<const char*>(pb), static_cast<int>(n));
    if (gUploadSync != 0)
        pWatch->end = gUploadSync == ASCII_ERR ? AnswerEnd::Rejected : AnswerEnd::Accepted;
    return pWatch->end;
}

double AnswerWatchDeadline(const AnswerWatch*) {
    return kForever;
}

AnswerEnd ExpireAnswerWatch(AnswerWatch* pWatch, double) {
    return pWatch->end;
}
