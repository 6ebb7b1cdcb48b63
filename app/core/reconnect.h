// Reconnection of lost units and the device-arrival notices.
#pragma once

void reconnect_init();
void reconnect_poll();
void reconnect_close_semaphore();
void device_notify_free();
