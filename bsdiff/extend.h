// The weighing of an alignment between new and old bytes, which the scan
// (scan.cc) does at every record: how far the record's old alignment pays
// forwards and the match that closes it backwards, and how many bytes agree
// under the alignment over a stretch. Each reads the bytes a word at a time
// where it can and gives exactly what weighing them one by one gives.
#ifndef BSDIFF_EXTEND_H_
#define BSDIFF_EXTEND_H_

#include <cstdint>

// How far the alignment of new bytes from lastscan on against old bytes from
// lastpos on pays forwards towards `scan`: the shortest length, at most
// min(scan - lastscan, oldsize - lastpos), at which twice the bytes that
// agree less the length is highest and above 0; 0 when none is.
int64_t extend_forward(const uint8_t* old, int64_t oldsize,
                       const uint8_t* new_bytes, int64_t lastscan,
                       int64_t lastpos, int64_t scan);

// How far the match at new position `scan`, old position `pos`, pays
// backwards towards lastscan: the shortest i, at most min(scan - lastscan,
// pos), at which the same balance over the i bytes before scan and pos is
// highest and above 0; 0 when none is.
int64_t extend_backward(const uint8_t* old, const uint8_t* new_bytes,
                        int64_t lastscan, int64_t scan, int64_t pos);

// How many new positions from `from` up to `to` hold the byte the old file
// holds under the alignment `offset` (old position = new position + offset),
// counting only old positions below oldsize.
// REQUIRES: from + offset >= 0 when from < to.
int64_t count_agreeing(const uint8_t* old, int64_t oldsize,
                       const uint8_t* new_bytes, int64_t from, int64_t to,
                       int64_t offset);

#endif  // BSDIFF_EXTEND_H_
