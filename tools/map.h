// The file map of eqx-inspect --space --svg: the image drawn as bands of
// binned bytes coloured by kind, with a legend of each kind's bytes.
#ifndef EQX_TOOLS_MAP_H
#define EQX_TOOLS_MAP_H

#include <string>

#include "eQX/eqx.h"

namespace eqxtool {

// The SVG text of the map of db (file is the name shown in the title);
// the walk's accounts into *s and its result into *problems.
std::string spaceMap(const char *file, eQX *db, eqx_space *s, int32_t *problems);

}  // namespace eqxtool

#endif
