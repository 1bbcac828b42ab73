#pragma once

// The MQTT layer in one include: the client and the message it delivers.
#include "Client.h"
#include "Message.h"
