// Row movements of the padded/packed sequence kernels. Every function checks
// the device data it depends on and every extent it touches before it writes
// anything, so a refused kernel leaves its outputs as they were.
#include "kernels/pad2pack/pack_pad_device.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/device/parallel.h"

namespace pack_pad_device {

namespace {

using ovra_extra::device::bytesOk;
using ovra_extra::device::kKernelFailed;
using ovra_extra::device::kKernelRefused;
using ovra_extra::device::tryParallelFor;

uint64_t u64(int64_t v) { return static_cast<uint64_t>(v); }

bool sizesOk(const Padded& p, const Rows& r) { return p.batch >= 0 && p.max_len >= 0 && r.ci >= 0; }

// Byte offset of step t of entry i of a padded tensor.
size_t paddedOffset(const Padded& p, int64_t i, int64_t t, size_t row_bytes) {
  return static_cast<size_t>(p.batch_first ? i * p.max_len + t : t * p.batch + i) * row_bytes;
}

uint64_t paddedBytes(const Padded& p, size_t row_bytes) { return u64(int64_t{p.batch} * p.max_len) * row_bytes; }

// Host copy of n int32 values at p (n >= 0; the extent was checked).
std::vector<int64_t> readInts(const int32_t* p, int n) {
  std::vector<int64_t> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[i] = p[i];
  return v;
}

// Start row of every sequence (prefix sums, one more entry than lengths);
// false when a length lies outside 0 .. max_len.
bool sequenceStarts(const std::vector<int64_t>& lengths, int max_len, std::vector<int64_t>* start) {
  start->assign(lengths.size() + 1, 0);
  for (size_t b = 0; b < lengths.size(); ++b) {
    if (lengths[b] < 0 || lengths[b] > max_len) return false;
    (*start)[b + 1] = (*start)[b] + lengths[b];
  }
  return true;
}

// True when v holds each of 0 .. v.size()-1 exactly once.
bool isPermutation(const std::vector<int64_t>& v) {
  std::vector<char> seen(v.size(), 0);
  for (int64_t x : v) {
    if (x < 0 || x >= static_cast<int64_t>(v.size()) || seen[x]) return false;
    seen[x] = 1;
  }
  return true;
}

std::vector<int64_t> identity(int n) {
  std::vector<int64_t> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[i] = i;
  return v;
}

// One row of ci pad values.
std::vector<unsigned char> padRow(const void* pad_value, const Rows& r) {
  std::vector<unsigned char> row(static_cast<size_t>(r.ci) * r.esize);
  for (size_t j = 0; j < row.size(); j += r.esize) std::memcpy(&row[j], pad_value, r.esize);
  return row;
}

// Rows per thread chunk: about a megabyte of copying.
int64_t grainOf(int64_t row_bytes_per_item) { return std::max<int64_t>(1, (int64_t{1} << 20) / std::max<int64_t>(1, row_bytes_per_item)); }

// A padding-removal launch: lengths within 0 .. max_len, the padded tensor
// and the packed rows of the sum of the lengths inside live blocks. Gives the
// lengths, the start row of every sequence and the row size in bytes.
struct SequenceLayout {
  std::vector<int64_t> len, start;
  size_t row_bytes = 0;
};
bool paddingRemovalLayout(const Padded& padded, const int32_t* lengths, const void* packed, const Rows& rows,
                          SequenceLayout* out) {
  if (!sizesOk(padded, rows) || !padded.batch_first) return false;
  if (!bytesOk(lengths, u64(padded.batch) * 4)) return false;
  out->len = readInts(lengths, padded.batch);
  if (!sequenceStarts(out->len, padded.max_len, &out->start)) return false;
  out->row_bytes = static_cast<size_t>(rows.ci) * rows.esize;
  return bytesOk(padded.data, paddedBytes(padded, out->row_bytes)) &&
         bytesOk(packed, u64(out->start.back()) * out->row_bytes);
}

}  // namespace

int pad2packRows(const Padded& padded, const int32_t* lengths, void* packed, const Rows& rows) {
  SequenceLayout seq;
  if (!paddingRemovalLayout(padded, lengths, packed, rows, &seq)) return kKernelRefused;
  const size_t row_bytes = seq.row_bytes;
  const char* src = static_cast<const char*>(padded.data);
  char* dst = static_cast<char*>(packed);
  const bool ok = tryParallelFor(padded.batch, grainOf(int64_t{padded.max_len} * row_bytes), [&](int64_t b0, int64_t b1) {
    for (int64_t b = b0; b < b1; ++b)
      if (seq.len[b] > 0 && row_bytes > 0)  // an empty packed buffer may be null
        std::memmove(dst + seq.start[b] * row_bytes, src + paddedOffset(padded, b, 0, row_bytes),
                     seq.len[b] * row_bytes);
  });
  return ok ? 0 : kKernelFailed;
}

int sortedPad2PackRows(const Padded& padded, const int32_t* lengths, const int32_t* sorted_indices, void* packed,
                       int32_t* batch_sizes, const Rows& rows) {
  const int batch = padded.batch, max_len = padded.max_len;
  if (!sizesOk(padded, rows)) return kKernelRefused;
  if (!bytesOk(lengths, u64(batch) * 4) || !bytesOk(batch_sizes, u64(max_len) * 4)) return kKernelRefused;
  if (sorted_indices != nullptr && !bytesOk(sorted_indices, u64(batch) * 4)) return kKernelRefused;
  const std::vector<int64_t> len = readInts(lengths, batch);
  std::vector<int64_t> start;
  if (!sequenceStarts(len, max_len, &start)) return kKernelRefused;
  for (int j = 1; j < batch; ++j)
    if (len[j] > len[j - 1]) return kKernelRefused;  // lengths must not increase
  const std::vector<int64_t> order = sorted_indices != nullptr ? readInts(sorted_indices, batch) : identity(batch);
  if (!isPermutation(order)) return kKernelRefused;
  const size_t row_bytes = static_cast<size_t>(rows.ci) * rows.esize;
  if (!bytesOk(padded.data, paddedBytes(padded, row_bytes)) || !bytesOk(packed, u64(start.back()) * row_bytes))
    return kKernelRefused;

  // Sequences still running at step t, and the first packed row of each step.
  std::vector<int64_t> running(static_cast<size_t>(max_len)), step_start(static_cast<size_t>(max_len) + 1, 0);
  int64_t j = batch;
  for (int t = 0; t < max_len; ++t) {
    while (j > 0 && len[j - 1] <= t) --j;
    running[t] = j;
    step_start[t + 1] = step_start[t] + j;
  }
  const char* src = static_cast<const char*>(padded.data);
  char* dst = static_cast<char*>(packed);
  const bool ok = tryParallelFor(max_len, grainOf(int64_t{batch} * row_bytes), [&](int64_t t0, int64_t t1) {
    for (int64_t t = t0; t < t1; ++t)
      for (int64_t r = 0; r < running[t]; ++r)
        std::memmove(dst + (step_start[t] + r) * row_bytes, src + paddedOffset(padded, order[r], t, row_bytes),
                     row_bytes);
  });
  if (!ok) return kKernelFailed;
  for (int t = 0; t < max_len; ++t) batch_sizes[t] = static_cast<int32_t>(running[t]);
  return 0;
}

int pack2padRows(const void* packed, const int32_t* lengths, const void* pad_value, const Padded& padded,
                 const Rows& rows) {
  SequenceLayout seq;
  if (!bytesOk(pad_value, rows.esize) || !paddingRemovalLayout(padded, lengths, packed, rows, &seq))
    return kKernelRefused;
  const size_t row_bytes = seq.row_bytes;
  if (row_bytes == 0) return 0;  // empty rows: nothing to copy, and the buffers may be null
  const std::vector<unsigned char> pad = padRow(pad_value, rows);
  const char* src = static_cast<const char*>(packed);
  char* dst = static_cast<char*>(padded.data);
  const bool ok = tryParallelFor(padded.batch, grainOf(int64_t{padded.max_len} * row_bytes), [&](int64_t b0, int64_t b1) {
    for (int64_t b = b0; b < b1; ++b) {
      char* out = dst + paddedOffset(padded, b, 0, row_bytes);
      if (seq.len[b] > 0)  // an empty packed buffer may be null
        std::memmove(out, src + seq.start[b] * row_bytes, seq.len[b] * row_bytes);
      for (int64_t t = seq.len[b]; t < padded.max_len; ++t) std::memcpy(out + t * row_bytes, pad.data(), row_bytes);
    }
  });
  return ok ? 0 : kKernelFailed;
}

int sortedPack2PadRows(const void* packed, const void* pad_value, const int32_t* unsorted_indices,
                       const int32_t* batch_sizes, int steps, const Padded& padded, int32_t* lengths,
                       const Rows& rows) {
  const int batch = padded.batch, max_len = padded.max_len;
  if (!sizesOk(padded, rows) || steps < 0) return kKernelRefused;
  if (!bytesOk(batch_sizes, u64(steps) * 4) || !bytesOk(lengths, u64(batch) * 4) ||
      !bytesOk(pad_value, rows.esize))
    return kKernelRefused;
  if (unsorted_indices != nullptr && !bytesOk(unsorted_indices, u64(batch) * 4)) return kKernelRefused;
  // Batch sizes: non-negative, non-increasing, at most batch.
  const std::vector<int64_t> bs = readInts(batch_sizes, steps);
  std::vector<int64_t> step_start(static_cast<size_t>(steps) + 1, 0);
  for (int t = 0; t < steps; ++t) {
    if (bs[t] < 0 || bs[t] > (t == 0 ? batch : bs[t - 1])) return kKernelRefused;
    step_start[t + 1] = step_start[t] + bs[t];
  }
  // Length of sorted sequence j: the steps whose batch size exceeds j.
  std::vector<int64_t> seq_len(static_cast<size_t>(batch), 0);
  int64_t t_end = steps;
  for (int64_t j = 0; j < batch; ++j) {
    while (t_end > 0 && bs[t_end - 1] <= j) --t_end;
    seq_len[j] = t_end;
  }
  if (batch > 0 && seq_len[0] > max_len) return kKernelRefused;
  const std::vector<int64_t> source = unsorted_indices != nullptr ? readInts(unsorted_indices, batch) : identity(batch);
  if (!isPermutation(source)) return kKernelRefused;
  const size_t row_bytes = static_cast<size_t>(rows.ci) * rows.esize;
  if (!bytesOk(padded.data, paddedBytes(padded, row_bytes)) || !bytesOk(packed, u64(step_start.back()) * row_bytes))
    return kKernelRefused;
  const std::vector<unsigned char> pad = padRow(pad_value, rows);
  const char* src = static_cast<const char*>(packed);
  char* dst = static_cast<char*>(padded.data);
  const bool ok = tryParallelFor(batch, grainOf(int64_t{max_len} * row_bytes), [&](int64_t i0, int64_t i1) {
    for (int64_t i = i0; i < i1; ++i) {
      const int64_t s = source[i];
      for (int64_t t = 0; t < max_len; ++t) {
        const void* from = t < seq_len[s] ? static_cast<const void*>(src + (step_start[t] + s) * row_bytes)
                                          : static_cast<const void*>(pad.data());
        std::memmove(dst + paddedOffset(padded, i, t, row_bytes), from, row_bytes);
      }
    }
  });
  if (!ok) return kKernelFailed;
  for (int i = 0; i < batch; ++i) lengths[i] = static_cast<int32_t>(seq_len[source[i]]);
  return 0;
}

}  // namespace pack_pad_device
