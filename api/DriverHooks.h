// Where the lifecycle exports reach code that other parts of the driver supply: the device open
// and ability record, the job stop, and the image-library glue. A driver start is handed one
// table of them together with the device manager's tables; the export starts the driver with
// its own, a test with a table of stand-ins, so nothing is overwritten or restored.
#pragma once
#include <cstdint>

#include "device/DeviceManager.h"
#include "qxdrv.h"

namespace qx {

struct DeviceContext;

struct DriverHooks {
  // Opens the device of a context for use (inquiry, ability, non-volatile record, gamma store)
  // under the device lock. False leaves the reason in the context's last error.
  bool (*openDevice)(DeviceContext* ctx);
  // Releases nothing that the open made; the device stays usable for a later reset.
  bool (*closeDevice)(DeviceContext* ctx);
  // Builds the ability record from the kept inquiry data under the record-pointer rule:
  // 0, -2006, or -2005 while no inquiry data is kept.
  int32_t (*buildDeviceAbility)(DeviceContext* ctx, DeviceAbility** record);
  // Stops the job running on a context (the body of QXStopJob); 0 when none runs.
  int32_t (*stopJob)(DeviceContext* ctx, uint32_t callerId, uint32_t* handle);
  // Starts the image library through its glue with the driver's debug level and log folder:
  // 0, -2006 when the glue cannot be made, -2023 when the library does not start.
  int32_t (*glueStart)(uint32_t debugLevel, const char* logFolder);
  // Terminates the library through the glue and drops the glue.
  void (*glueTerminate)();
};

// The driver's own hooks.
extern const DriverHooks kDriverHooks;

// What one driver start is made of. The tables must outlive the start.
struct DriverTables {
  const DriverHooks* hooks;
  DeviceManagerTables manager;
};
// kDriverHooks and the driver's own manager tables: what QXInitializeDriver starts with.
DriverTables DefaultDriverTables();

// The body of QXInitializeDriver on the given tables, which serve until the driver stops or
// starts again; a repeated start goes over to its own tables at once.
int32_t StartDriver(uint32_t value, const DriverTables& tables);
// The body of QXGetDeviceList; while the driver is not started its temporary manager is made
// from `tables`.
int32_t GetDeviceList(const DriverTables& tables, DeviceList** list, int32_t* count);

}  // namespace qx
