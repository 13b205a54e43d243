// windows/winapi_wmi.h: a small WMI service for the local machine, answering WQL "SELECT"
// queries on Win32_OperatingSystem, Win32_ComputerSystem and Win32_Processor from the host's
// own descriptions (uname, /proc, /etc/os-release).
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "winapi.h"

#define WBEM_E_INVALID_CLASS 0x80041010u
#define WBEM_E_INVALID_QUERY 0x80041017u

namespace kv::win {

/// One result object: its properties in order, as name and text value.
using WmiObject = std::vector<std::pair<std::u16string, std::u16string>>;

/// Runs the query: 0 with the matching objects (none for a known class with no matching
/// row), WBEM_E_INVALID_CLASS for an unknown class, WBEM_E_INVALID_QUERY for a query that
/// is not "SELECT <*|names> FROM <class> [WHERE <name> = '<text>']" or names an unknown
/// property.
uint32_t WmiExecQuery(const std::u16string &query, std::vector<WmiObject> *objects) noexcept;

/// Stand-in for the service's connection, which takes the test delay (milliseconds, from
/// the environment variable KAVREL_WMI_DELAY_MS; none by default).
void WmiConnect() noexcept;

}  // namespace kv::win
