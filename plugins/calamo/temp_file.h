#pragma once
// Temporary files beside a card file: "<base>0000.TMP", "<base>0001.TMP", ... created new
// with mode kCardFileMode, never opened when they exist. A left-over one (from a crash) six
// or more days old is removed and its name used again, except under a path holding "TOLV$".
#include <ctime>
#include <string>

namespace calamo {

// Longest local path (the platform's 260 bytes with the NUL).
constexpr size_t kMaxLocalPath = 259;
// Mode of every temporary file, and so of the card file it becomes: read and write for its
// owner, read for its group (a reader of the folder gets the folder's group through a
// setgid folder), nothing for others.
constexpr unsigned kCardFileMode = 0640;
// Age in days from which a left-over temporary file is removed.
constexpr int kLeftOverDays = 6;

// A calendar date (UTC): year, month 1-12, day 1-31.
struct Date {
    int year = 0;
    int month = 0;
    int day = 0;
};
Date DateOf(time_t t);

// Age as the left-over rule counts it: the differences of the years, months and days taken
// apart, as years x 365 + months x 30 + days.
int AgeInDays(const Date& created, const Date& now);

// Creates the first free temporary name for base, write only. Returns the open descriptor
// (name set to the file's path), or -1 with the reason in error: the folder is missing or
// cannot be written, the path is too long, or all 10,000 names are taken. `today` is the
// current date for the left-over rule.
int createTempFile(const std::string& base, const Date& today, std::string* name,
                   std::string* error);

}  // namespace calamo
