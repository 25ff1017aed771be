// The leaf traversal the graph build and the refinement share: the leaves of a partition spread
// over the workers, each leaf's distance matrix computed in blocks of rows of bounded size, and
// each row handed to the caller right after it is finished, while it is still in cache.
//
// What a row is used for (reservoir inserts, list offers) is the caller's; the selection of a
// row's nearest entries is nearest_leaf_keys (leaf_nearest.hpp), with the buffers kept here.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "orlim/base/cancel.hpp"
#include "orlim/base/mapped_allocator.hpp"
#include "orlim/base/parallel.hpp"
#include "orlim/data/dataset.hpp"
#include "orlim/kernels/gemm.hpp"
#include "orlim/partition/ball_carving.hpp"
#include "orlim/partition/leaf_nearest.hpp"

namespace orlim {

// Leaves up to this many members get one product for the whole distance matrix; a larger leaf
// (the halo can grow a leaf well past c_max) is processed in blocks of rows holding about as many
// distances, so memory stays bounded by the largest block, not the square of the largest leaf.
inline constexpr std::size_t kWholeLeafMembers = 2048;
inline constexpr std::size_t kLeafBlockCells = kWholeLeafMembers * kWholeLeafMembers;

// Per-task working state, reused for every leaf the task handles: once a task has seen its
// largest leaf, the traversal allocates nothing.
struct LeafScratch {
  LeafRows leaf;  // the current leaf's rows, centred, and their norms
  std::vector<float, MappedAllocator<float>> block;  // distance rows of the current block
  NearestScratch nearest;                            // selection buffers for the caller
  std::vector<float> side;         // the caller's own rows per member (the build's projections)
  std::vector<PointId> offer_ids;  // one row's offers, for callers that pass them at once
  std::vector<float> offer_dists;
};

// Calls visit(i, row) for every member i of the leaf `ids`, in leaf order, where row (t floats,
// writable) is row i of the leaf's squared distance matrix as finish_leaf_row leaves it. Leaves
// of fewer than two members are skipped.
template <typename Visit>
void for_each_leaf_row(const Dataset& data, std::span<const PointId> ids, LeafScratch& scratch,
                       Visit&& visit) {
  const std::size_t t = ids.size();
  if (t <= 1) return;
  gather_leaf(data, ids, scratch.leaf);
  const std::size_t block_rows = std::max<std::size_t>(256, kLeafBlockCells / t);
  for (std::size_t r0 = 0; r0 < t; r0 += block_rows) {
    const std::size_t r1 = std::min(t, r0 + block_rows);
    scratch.block.resize((r1 - r0) * t);
    leaf_products_rows(scratch.leaf, r0, r1, scratch.block.data());
    for (std::size_t i = r0; i < r1; ++i) {
      float* row = scratch.block.data() + (i - r0) * t;
      finish_leaf_row(scratch.leaf, i, row);
      visit(i, row);
    }
  }
}

// The same rows from one symmetric product (half the multiply-adds of the whole matrix), its
// upper triangle turned into distances and copied to the lower in the same pass, for leaves of up
// to kWholeLeafMembers; larger leaves go by blocks as above. The sums run in another order than
// the general product's, so distances can differ from for_each_leaf_row's in their last bits;
// within one matrix, entry (i, j) equals entry (j, i) exactly.
template <typename Visit>
void for_each_symmetric_leaf_row(const Dataset& data, std::span<const PointId> ids,
                                 LeafScratch& scratch, Visit&& visit) {
  const std::size_t t = ids.size();
  if (t <= 1) return;
  if (t > kWholeLeafMembers) {
    for_each_leaf_row(data, ids, scratch, std::forward<Visit>(visit));
    return;
  }
  gather_leaf(data, ids, scratch.leaf);
  scratch.block.resize(t * t);
  leaf_distances_symmetric(scratch.leaf, scratch.block.data());
  for (std::size_t i = 0; i < t; ++i) visit(i, scratch.block.data() + i * t);
}

// Calls visit(i, dots) for every member i of the leaf `ids` but the last, in leaf order, where
// dots[0, t - i - 1) are the dot products of the member's centred row with those of the members
// after it (scratch.leaf holds the rows and their norms): each pair once, for callers that test
// both of its members at once. Leaves of up to kWholeLeafMembers take one symmetric product (its
// upper triangle, unmirrored); larger ones take, block of rows by block of rows, the strip of
// the upper triangle from the block's first row on, half of the whole matrix, in bounded memory.
template <typename Visit>
void for_each_leaf_upper_row(const Dataset& data, std::span<const PointId> ids,
                             LeafScratch& scratch, Visit&& visit) {
  const std::size_t t = ids.size();
  if (t <= 1) return;
  gather_leaf(data, ids, scratch.leaf);
  const float* rows = scratch.leaf.rows.data();
  const std::size_t d = scratch.leaf.d;
  if (t <= kWholeLeafMembers) {
    scratch.block.resize(t * t);
    gram_upper(rows, t, d, scratch.block.data());
    for (std::size_t i = 0; i + 1 < t; ++i) visit(i, scratch.block.data() + i * t + i + 1);
    return;
  }
  for (std::size_t r0 = 0; r0 + 1 < t;) {
    const std::size_t cols = t - r0;
    const std::size_t r1 = std::min(t, r0 + std::max<std::size_t>(256, kLeafBlockCells / cols));
    scratch.block.resize((r1 - r0) * cols);
    gram_upper_strip(rows, t, r0, r1, d, scratch.block.data());
    for (std::size_t i = r0; i < r1 && i + 1 < t; ++i) {
      visit(i, scratch.block.data() + (i - r0) * cols + (i - r0) + 1);
    }
    r0 = r1;
  }
}

// LeafScratch for the tasks of one loop over leaves: a task takes one as it starts and gives it
// back as it ends, so a loop maps one distance block per concurrent task rather than one per task
// (a hundred or so of up to 16 MiB at 100,000 points).
class LeafScratchPool {
 public:
  std::unique_ptr<LeafScratch> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.empty()) return std::make_unique<LeafScratch>();
    std::unique_ptr<LeafScratch> scratch = std::move(free_.back());
    free_.pop_back();
    return scratch;
  }
  void give_back(std::unique_ptr<LeafScratch> scratch) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(scratch));
  }

 private:
  std::mutex mutex_;  // guards free_
  std::vector<std::unique_ptr<LeafScratch>> free_;
};

// Calls work(ids, scratch) for every leaf of `leaves`, spread over the current pool one leaf per
// block, with one LeafScratch per concurrent task and a cancellation point before each leaf.
template <typename Work>
void for_each_leaf(const Leaves& leaves, Work&& work) {
  LeafScratchPool pool;
  parallel_for_blocks(leaves.size(), 1, [&](std::size_t lo, std::size_t hi) {
    std::unique_ptr<LeafScratch> scratch = pool.take();
    for (std::size_t l = lo; l < hi; ++l) {
      cancellation_point();
      work(leaves.leaf(l), *scratch);
    }
    pool.give_back(std::move(scratch));
  });
}

}  // namespace orlim
