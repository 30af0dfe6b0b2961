#ifndef OMBIX_JS_CLASSES_JS_COLLECTION_QUERY_HPP
#define OMBIX_JS_CLASSES_JS_COLLECTION_QUERY_HPP

// The query members that lists and results share: `filtered`, `sorted` and the
// aggregates. Each works on the collection as a result set (a list gives its
// `as_results()`: its rows in list order) and leaves it unchanged. JavaScript
// thread only; argument errors are raised before anything reaches the query
// language or the object store, whose errors pass through with their text.

#include "js/jsc/jsc_forward.hpp"

namespace ombix {

class Results;

namespace js {

class Arguments;

enum class AggregateFunc { min, max, sum, avg };

/// `filtered(predicate, ...placeholder values)`: the rows that match.
/// std::runtime_error "Filtering non-object Lists and Results is not yet
/// implemented." for a collection of values, before the predicate is read.
Results filtered_collection(JSContextRef ctx, const Results& collection, const Arguments& args);

/// `sorted()`, `sorted(reverse)`, `sorted(keyPath, reverse)` or
/// `sorted([keyPath | [keyPath, reverse], ...])`.
Results sorted_collection(JSContextRef ctx, const Results& collection, const Arguments& args);

/// `min`, `max`, `sum` or `avg` of a property (collections of objects) or of
/// the values; undefined when there is none.
JSValueRef aggregate_collection(JSContextRef ctx, Results& collection, AggregateFunc func, const Arguments& args);

} // namespace js
} // namespace ombix

#endif
