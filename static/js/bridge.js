// The window bridge both pages call. In the desktop window the calls go to
// the program's window layer; in a plain browser the four HTTP twins stand
// in and the rest do nothing.
async function twin(route, body) {
  const res = await fetch(route, {
    method: 'POST',
    headers: body ? { 'Content-Type': 'application/json' } : {},
    body: body ? JSON.stringify(body) : undefined,
  });
  return res.json();
}

export const bridge = {
  available: false,
  async exit_app() { window.close(); },
  async minimize() {},
  async toggle_maximize() { return twin('/api/toggle_maximize'); },
  async resize_to() { return { status: 'ok' }; },
  async open_ref_window() { return twin('/api/open_ref_window'); },
  async close_ref_window() { return twin('/api/close_ref_window'); },
  async open_external_url(url) { return twin('/api/open_external_url', url ? { url } : {}); },
};
