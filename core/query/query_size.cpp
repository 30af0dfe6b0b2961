/*
 * Turns the string or binary values of an operand into their byte lengths for a query expression.
 * The operand first fills a typed buffer; the sizes are then written straight into an integer
 * destination, or through a temporary that the destination imports.
 */
#include "core/query/query_size.hpp"

#include "core/query/query_value.hpp"

namespace ombix {

namespace {

template <class T>
void write_sizes(const Value<T>& values, Value<long long>& sizes) noexcept
{
    // Count and link-list mark are set before any entry is written, so size i belongs to value i.
    sizes.init(values.m_from_link_list, values.m_values);
    for (size_t i = 0; i < values.m_values; ++i) {
        // An empty value gives size 0; only a null gives null.
        if (values.is_null(i))
            sizes.set_null(i);
        else
            sizes.set(i, int64_t(values.get(i).size()));
    }
}

} // namespace

template <class Oper, class TExpr>
std::string SizeOperator<Oper, TExpr>::describe(SerialisationState& state) const
{
    if (!m_operand)
        return "@size";
    return m_operand->describe(state) + ".@size";
}

template <class Oper, class TExpr>
void SizeOperator<Oper, TExpr>::evaluate(size_t row, ValueBase& destination)
{
    Value<typename Oper::Type> values;
    if (m_operand)
        m_operand->evaluate(row, values);
    // Integer comparisons pass a list of sizes to write into; a comparison in
    // a wider type gets them converted.
    if (auto* sizes = dynamic_cast<Value<long long>*>(&destination)) {
        write_sizes(values, *sizes);
        return;
    }
    Value<long long> sizes;
    write_sizes(values, sizes);
    destination.import_from(sizes);
}

template class SizeOperator<Size<StringData>>;
template class SizeOperator<Size<BinaryData>>;

} // namespace ombix
