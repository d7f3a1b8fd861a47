// The byte form of a query result: what it asks, not what it found. Rebuilt in
// any process that has the queried prefix open, it runs the same query against
// that prefix's state at the time it is walked.
//
// Form (little-endian, unaligned):
//   u64 prefix UUID; u8 empty flag (1: the form ends here);
//   u8 kind (1 query tree, 2 sorted query, 3 range factory) and the query's own
//   tagged form; u8 slice flag, then (when 1) u64 start, u64 stop, i32 step.
// Exactly one kind is written: the query tree when the result has one (also
// for results derived from a factory), else the sorted query, else the factory.
//
// Contract:
// - Reading is bounded by `end`: a short form fails with InternalException "Not
//   enough bytes to read"; an unknown kind with InputException "Invalid object
//   iterable"; a UUID names only a prefix already open in the context
//   fixture's snapshot ("Prefix: <uuid> not found"). Nothing is built when
//   reading fails.
// - The result's type, filters, observers, context and unload flags are not
//   part of the form.
#pragma once

#include "core/memory/swine_ptr.hpp"
#include "object_model/tags/ObjectIterable.hpp"

#include <cstddef>
#include <memory>
#include <vector>

namespace vln::object_model
{

    void writeQueryResult(const ObjectIterable &iterable, std::vector<std::byte> &out);

    std::shared_ptr<ObjectIterable> readQueryResult(const swine_ptr<Fixture> &context, const std::byte *&at,
                                                    const std::byte *end);

    // Whether this build can read the query forms (the iterator readers).
    bool canReadQueryForms();

}
