#pragma once
// Base of the filter designs that the filters of a channel's chain own; the
// owner deletes a design through this base.
struct abstract_filter {
    abstract_filter() = default;
    abstract_filter(const abstract_filter&) = default;
    abstract_filter& operator=(const abstract_filter&) = default;
    virtual ~abstract_filter() = default;
};
