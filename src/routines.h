// The bodies of the exported routines: the declarations of include/korvat.h read inside
// korvat::detail, so each body has its routine's name and argument list.  Internal code
// calls these, never the exported symbols; exports.cpp wraps each one for export.
#ifndef KORVAT_ROUTINES_H
#define KORVAT_ROUTINES_H

#define KORVAT_DECLARE_BODIES
namespace korvat {
namespace detail {
#include "korvat.h"
}  // namespace detail
}  // namespace korvat
#undef KORVAT_DECLARE_BODIES

#endif
