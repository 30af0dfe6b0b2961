#ifndef OMBIX_DATA_TYPE_HPP
#define OMBIX_DATA_TYPE_HPP

#include <cstdint>

namespace ombix {

/// Public value type of a column. The codes are stored in files and in the
/// transaction log; gaps (3, 11) are codes that only the stored column type uses.
enum DataType : int32_t {
    type_Int = 0,
    type_Bool = 1,
    type_String = 2,
    type_Binary = 4,
    type_Table = 5,
    type_Mixed = 6,
    type_OldDateTime = 7,
    type_Timestamp = 8,
    type_Float = 9,
    type_Double = 10,
    type_Link = 12,
    type_LinkList = 13,
    type_BackLink = 14,
};

} // namespace ombix

#endif
