#pragma once
#ifdef __cplusplus
extern "C" {
#endif
/* Serves until the process is killed; writes the port (uint16_t, host order) to ready_fd once
 * it listens on 127.0.0.1. */
void qlm_bench_modbus_serve(int ready_fd);
#ifdef __cplusplus
}
#endif
