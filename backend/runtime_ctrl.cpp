// Making runtimes from the per-algorithm templates, and the links between
// runtimes and chains.
#include <memory>

#include "backend/runtime.h"
#include "device/device.h"

const backend_template *backend_template_of(int type)
{
    switch (type) {
    case 0:
        return &backend_template_beam;
    case 1:
        return &backend_template_grin29;
    case 2:
        return &backend_template_vbk;
    case 3:
        return &backend_template_ae;
    default:
        return nullptr;
    }
}

backend_runtime *runtime_ctrl(int type)
{
    const backend_template *tpl = backend_template_of(type);
    if (!tpl)
        return nullptr;
    // A created runtime is never destroyed: its threads may still be running
    // when the process ends, and the created-runtime table keeps pointing
    // at it.
    backend_runtime *rt = std::make_unique<backend_runtime>(*tpl).release();
    rt->type = type;
    register_created_runtime(rt);
    return rt;
}

std::unique_ptr<backend_runtime> runtime_ctrl_beam()
{
    return std::make_unique<backend_runtime>(*backend_template_of(0));
}

std::unique_ptr<backend_runtime> runtime_ctrl_grin29()
{
    return std::make_unique<backend_runtime>(*backend_template_of(1));
}

std::unique_ptr<backend_runtime> runtime_ctrl_vbk()
{
    return std::make_unique<backend_runtime>(*backend_template_of(2));
}

std::unique_ptr<backend_runtime> runtime_ctrl_ae()
{
    return std::make_unique<backend_runtime>(*backend_template_of(3));
}

void redirect_nonce_output(backend_runtime *src, backend_runtime *dst)
{
    backend_runtime *root = src;
    while (root->nonce_owner && root->nonce_owner != root)
        root = root->nonce_owner;
    dst->nonce_owner = root;
}

int query_device_num()
{
    return dev_ctrl()->scan_miner_device_fpga();
}
