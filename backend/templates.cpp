// The backend templates: for each algorithm, the chain's constants and the
// table of operations a backend runtime is made from.
#include "backend/check_nonce.h"
#include "backend/packets.h"
#include "backend/runtime.h"
#include "backend/setup.h"

// The shared operations fill the first eight slots of every template; the
// algorithm's own fill the last nine.

constexpr backend_template backend_template_beam = {
    .backend_init = backend_init_base,
    .start_mining = start_mining_base,
    .stop_mining = stop_mining_base,
    .backend_exit = backend_exit_base,
    .push_work = push_work_base,
    .async_push_work = async_push_work_base,
    .pop_ans = pop_ans_base,
    .try_pop_ans = try_pop_ans_base,
    .softreset_all_chip = softreset_all_chip_beam,
    .setup_all_chip = setup_all_chip_beam,
    .work_2_packet = work_2_packet_beam,
    .pakcet_2_nonce = pakcet_2_nonce_beam,
    .check_nonce = check_nonce_beam,
    .global_idx_init = global_idx_init_beam,
    .global_idx_free = global_idx_free_beam,
    .set_baud = set_baud_beam,
    .get_chip_status = get_chip_status_beam,
    .name = "beam",
    .chip_num = 1,
    .core_num = 32,
    .ticket_mask = 27,
    .work_size = static_cast<int32_t>(sizeof(work_beam)),
    .ans_size = static_cast<int32_t>(sizeof(ans_beam)),
    .nonce_size = 8,
    .work_packet_size = 47,
    .nonce_packet_size = 119,
    .work_interval_us = 1,
};
// Packet sizes stand in each template as plain numbers and are tied to the packet constants here,
// at compile time. WORK_PACKET_OVERHEAD is shared by the four templates, so changing it stops the
// build at each of their work size checks until the numbers follow.
static_assert(backend_template_beam.work_packet_size == WORK_PAYLOAD_BEAM + WORK_PACKET_OVERHEAD);
// A nonce packet is two bytes longer than its NONCE_LEN constant: 119 here means NONCE_LEN_BEAM is
// 117.
static_assert(backend_template_beam.nonce_packet_size == NONCE_LEN_BEAM + 2);

// Designated initialisers have to keep the member order of backend_template. A slot left out still
// compiles and takes its default, so a new algorithm must be checked slot by slot. work_size and
// ans_size are the sizes of host structs, while the two packet sizes count bytes on the link; the
// two kinds need not match.
constexpr backend_template backend_template_grin29 = {
    .backend_init = backend_init_base,
    .start_mining = start_mining_base,
    .stop_mining = stop_mining_base,
    .backend_exit = backend_exit_base,
    .push_work = push_work_base,
    .async_push_work = async_push_work_base,
    .pop_ans = pop_ans_base,
    .try_pop_ans = try_pop_ans_base,
    .softreset_all_chip = softreset_all_chip_grin29,
    .setup_all_chip = setup_all_chip_grin29,
    .work_2_packet = work_2_packet_grin29,
    .pakcet_2_nonce = pakcet_2_nonce_grin29,
    .check_nonce = check_nonce_grin29,
    .global_idx_init = global_idx_init_grin29,
    .global_idx_free = global_idx_free_grin29,
    .set_baud = set_baud_grin29,
    .get_chip_status = get_chip_status_grin29,
    .name = "grin29",
    .chip_num = 4,
    .core_num = 4,
    .ticket_mask = 32,
    .work_size = static_cast<int32_t>(sizeof(work_grin29)),
    .ans_size = static_cast<int32_t>(sizeof(ans_grin29)),
    .nonce_size = 8,
    .work_packet_size = 253,
    .nonce_packet_size = 183,
    .work_interval_us = 1000000,
};
// bus_bench.cpp and hash_bench.cpp write this 253 as a literal, so they have to be changed by hand
// if the packet grows.
static_assert(backend_template_grin29.work_packet_size ==
              WORK_PAYLOAD_GRIN29 + WORK_PACKET_OVERHEAD);
// 183 is 181 + 2. bus_bench.cpp receives the same 183 bytes, which take 46 four-byte words, the
// last one only partly used.
static_assert(backend_template_grin29.nonce_packet_size == NONCE_LEN_GRIN29 + 2);

// The ticket mask, chip count and core count appear again in vbk_plan (27, 4 and 4), so change
// them together. nonce_size is 4 because the nonce fills bytes 60 to 63 of the 64-byte header.
// global_idx_init has to run before check_nonce, which rebuilds that header from the work-id
// table. get_chip_status_vbk returns 0 and leaves the caller's array untouched.
constexpr backend_template backend_template_vbk = {
    .backend_init = backend_init_base,
    .start_mining = start_mining_base,
    .stop_mining = stop_mining_base,
    .backend_exit = backend_exit_base,
    .push_work = push_work_base,
    .async_push_work = async_push_work_base,
    .pop_ans = pop_ans_base,
    .try_pop_ans = try_pop_ans_base,
    .softreset_all_chip = softreset_all_chip_vbk,
    .setup_all_chip = setup_all_chip_vbk,
    .work_2_packet = work_2_packet_vbk,
    .pakcet_2_nonce = pakcet_2_nonce_vbk,
    .check_nonce = check_nonce_vbk,
    .global_idx_init = global_idx_init_vbk,
    .global_idx_free = global_idx_free_vbk,
    .set_baud = set_baud_vbk,
    .get_chip_status = get_chip_status_vbk,
    .name = "vbk",
    .chip_num = 4,
    .core_num = 4,
    .ticket_mask = 27,
    .work_size = static_cast<int32_t>(sizeof(work_vbk)),
    .ans_size = static_cast<int32_t>(sizeof(ans_vbk)),
    .nonce_size = 4,
    .work_packet_size = 71,
    .nonce_packet_size = 10,
    .work_interval_us = 1275068,
};
// With the overhead the same for both, 71 against beam's 47 means a vbk payload is 24 bytes
// longer.
static_assert(backend_template_vbk.work_packet_size == WORK_PAYLOAD_VBK + WORK_PACKET_OVERHEAD);
// 10 leaves 8 bytes for NONCE_LEN_VBK, too few to carry the 64-byte header, so the host has to
// keep the headers it sent until their answers are checked.
static_assert(backend_template_vbk.nonce_packet_size == NONCE_LEN_VBK + 2);

// The ticket mask is an exponent, so the gap between 27 and set-up's 2 is large: a nonce counts as
// 2^27 = 134217728 hashes with one and 4 with the other.
constexpr backend_template backend_template_ae = {
    .backend_init = backend_init_base,
    .start_mining = start_mining_base,
    .stop_mining = stop_mining_base,
    .backend_exit = backend_exit_base,
    .push_work = push_work_base,
    .async_push_work = async_push_work_base,
    .pop_ans = pop_ans_base,
    .try_pop_ans = try_pop_ans_base,
    .softreset_all_chip = softreset_all_chip_ae,
    .setup_all_chip = setup_all_chip_ae,
    .work_2_packet = work_2_packet_ae,
    .pakcet_2_nonce = pakcet_2_nonce_ae,
    .check_nonce = check_nonce_ae,
    .global_idx_init = global_idx_init_ae,
    .global_idx_free = global_idx_free_ae,
    .set_baud = set_baud_ae,
    .get_chip_status = get_chip_status_ae,
    .name = "ae",
    .chip_num = 2,
    .core_num = 1,
    .ticket_mask = 27,
    .work_size = static_cast<int32_t>(sizeof(work_ae)),
    .ans_size = static_cast<int32_t>(sizeof(ans_ae)),
    .nonce_size = 4,
    .work_packet_size = 87,
    .nonce_packet_size = 183,
    .work_interval_us = 2550136,
};
// ae's ticket mask is 27 here and 2 in its chip set-up (setup_ae.cpp), on
// purpose: set-up writes 2 to the chips and overwrites the runtime's value,
// and the monitor's hash-rate estimate (nonces times 2^ticket_mask) relies on
// the overwritten one. Do not make the two agree.
static_assert(backend_template_ae.ticket_mask == 27,
              "ae's template ticket mask differs from its set-up's (2) on purpose");
// The 87 covers payload and overhead together, so a change to either constant has to be carried
// into work_packet_size.
static_assert(backend_template_ae.work_packet_size == WORK_PAYLOAD_AE + WORK_PACKET_OVERHEAD);
// The size equals grin29's 183, but each is checked against its own constant, so one can change
// without the other.
static_assert(backend_template_ae.nonce_packet_size == NONCE_LEN_AE + 2);
