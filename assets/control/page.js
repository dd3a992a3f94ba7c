// What the panel's parts share: the last /status answer, the last /config
// answer and the open tab. Each part keeps the rest of its state itself.
export const page = {
  st: null,          // the last /status answer
  cfg: {},           // the last /config answer
  currentTab: 'delay',
};

export const hudPort = () => (page.st && page.st.hudPort) || 3000;
export const hudAdminUrl = () => 'http://127.0.0.1:' + hudPort() + '/admin.html';
