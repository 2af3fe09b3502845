/* A program outside the tree: starts and stops the installed driver through its exports. */
#include <qxdrv.h>
#include <stdio.h>

int main(void) {
  StatusCode started = QXInitializeDriver(0);
  StatusCode stopped = QXTerminateDriver();
  printf("start %d stop %d\n", (int)started, (int)stopped);
  return started == 0 && stopped == 0 ? 0 : 1;
}
