/* Prints the log level a program starts with (for the log tests). */
#include <stdio.h>

#include "eQX/eqx.h"

int main(void) {
  printf("level %u\n", (unsigned)eqx_logGetLevel());
  return 0;
}
