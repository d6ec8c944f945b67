// The sort worked out from the field values alone, in plain code of its own, as the check of
// the real one: for the tests, the fuzz target and the benchmark. Methods are numbered as on
// the command line: 1 date ascending, 2 date descending, 3 business name, 4 card name, 5 phone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace door::testing {

// The text key of a 602-byte record under method 3, 4 or 5: the business name upper-cased
// (a-z only) with one leading "THE " and the blanks after it dropped; the card name
// upper-cased, right-trimmed, its first word moved to the end after a blank; the phone as
// stored.
std::string referenceSortKey(int method, std::string_view record);

// The card file a sort by `method` makes of `cardFile`: its header record, the count lowered
// to the cards found when fewer, then the records of status exactly 1 up to the header's count
// or the last whole record, in stable key order: texts compared as unsigned bytes (a proper
// prefix first); dates as numbers (-0 equal to +0), every NaN after every number. Nothing when
// the sort leaves the file as it is: shorter than one record, or a count below 2.
std::optional<std::string> referenceSort(std::string_view cardFile, int method);

}  // namespace door::testing
