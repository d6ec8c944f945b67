// The sample door whose listing is committed as expected/sample_listing.txt, and small
// helpers for looking at listings.
#pragma once

#include <string>
#include <vector>

#include "door/env.h"
#include "door/testing/door_fixture.h"

namespace printer::testing {

// The clock of the committed listing: "As of 14:05:09 on 03-10-1990".
inline constexpr door::LocalTime kSampleClock{1990, 3, 10, 14, 5, 9};

// Three categories: "Restaurants" counting 2 over 3 active cards with a status-2 record
// between, "Closed Shops" at count 0 holding an active card, " Auto Repair" counting 1
// behind a status-0 record.
void writeSampleDoor(const door::testing::ScratchDir& dir);

std::string expectedSampleListing();

// The lines of a listing without their CR LF ends; a last line without one is kept as is.
std::vector<std::string> listingLines(const std::string& bytes);

}  // namespace printer::testing
