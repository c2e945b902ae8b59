// The board services platform bring-up starts and stops: the GPIO layer,
// the fan power and the LED/key UI.
#pragma once

#include "hal/fan.h"
#include "hal/gpio.h"
#include "hal/ui.h"
