// The kernel services that the driver calls, standing in for the platform's kernel in user space.
// Every driver source includes this header (and nothing of the platform's own).
#pragma once

#include "platform/kernel/callback.h"
#include "platform/kernel/debug.h"
#include "platform/kernel/device.h"
#include "platform/kernel/files.h"
#include "platform/kernel/format.h"
#include "platform/kernel/irp.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/mdl.h"
#include "platform/kernel/nt_types.h"
#include "platform/kernel/objects.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/power.h"
#include "platform/kernel/process.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/rtl.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/timer.h"
#include "platform/kernel/unknown.h"
