#pragma once

#include "record.h"

#include <vector>

namespace brenmoor::service {

// About twenty plausible register entries for a first look at the client.
std::vector<Record> demo_records();

} // namespace brenmoor::service
