// Status codes the command layer leaves in an object's last status.
// Kept here until the public header with the exported codes is in the tree.
#pragma once
#include <cstdint>

namespace qx {

using StatusCode = int32_t;

// Success is zero and every other code here is negative. The inline keyword gives the program one
// object per constant, however many source files include the header.
inline constexpr StatusCode kStatusSuccess = 0;
inline constexpr StatusCode kStatusDriverBusy = -2000;
inline constexpr StatusCode kStatusScannerBusy = -2001;
inline constexpr StatusCode kStatusHandshakeTimeout = -2003;
inline constexpr StatusCode kStatusParameterError = -2005;
inline constexpr StatusCode kStatusAllocFailed = -2006;
inline constexpr StatusCode kStatusScannerLocked = -2008;
inline constexpr StatusCode kStatusWarmUp = -2009;
inline constexpr StatusCode kStatusReadAbort = -2010;
inline constexpr StatusCode kStatusPaperJam = -2013;
inline constexpr StatusCode kStatusAdfCoverOpen = -2014;
inline constexpr StatusCode kStatusNoPaper = -2015;
inline constexpr StatusCode kStatusNotFound = -2019;
inline constexpr StatusCode kStatusHomeFailed = -2021;
// End of page has its own value, apart from end of file at -2038. ProcessSense counts the QX_
// codes of both as not successful and logs the page values with them.
inline constexpr StatusCode kStatusEndOfPage = -2022;
inline constexpr StatusCode kStatusSystemError = -2023;
inline constexpr StatusCode kStatusNvramWrite = -2024;
inline constexpr StatusCode kStatusSkew = -2033;
// The digits follow the hexadecimal ASC/ASCQ pair: the table in Sense.cpp maps 0x1505 to
// QX_SENSE_1505. The other names with Sense and four digits follow the same pattern.
inline constexpr StatusCode kStatusSense1505 = -2036;
inline constexpr StatusCode kStatusEndOfFile = -2038;
inline constexpr StatusCode kStatusBlankPage = -2039;
inline constexpr StatusCode kStatusSense8023 = -2040;
inline constexpr StatusCode kStatusSense8024 = -2042;
inline constexpr StatusCode kStatusUnknownError = -2999;
inline constexpr StatusCode kStatusSense1502 = -3001;
inline constexpr StatusCode kStatusFlatbedDram = -3003;
inline constexpr StatusCode kStatusAdfDram = -3004;
inline constexpr StatusCode kStatusFlatbedLamp = -3005;
inline constexpr StatusCode kStatusAdfLamp = -3006;
inline constexpr StatusCode kStatusFlatbedCoverOpen = -3007;
inline constexpr StatusCode kStatusSense6003 = -3010;
inline constexpr StatusCode kStatusMultifeed = -3101;
inline constexpr StatusCode kStatusSense801D = -3211;
// This value is below -32768, so a status must not be stored in a signed 16-bit variable.
inline constexpr StatusCode kStatusEopMultifeed = -60000;

}  // namespace qx
