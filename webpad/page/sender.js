// The page's sender id on one desktop (docs/protocol.md 8.5): 128 random bits, kept in
// localStorage so that the desktop knows the pad again across reconnects and its own restarts.
// Two tabs of one desktop must not share an id: each tab claims one with a heartbeat, a claim
// older than ClaimLifetimeMs is a tab gone, and a tab that finds every id claimed makes its own.
'use strict';

const PadSender = (() => {
  const ClaimLifetimeMs = 3000;
  const HeartbeatMs = 1000;

  // The desktop is named by where the page came from and a hash of its token, so that the token
  // itself is written nowhere.
  function storageKey(host, token) {
    const hash = Noble.sha256(new TextEncoder().encode('quendel-pad-sender ' + token));
    return `quendel-pad-sender ${host} ${PadWire.hex(hash.subarray(0, 16))}`;
  }

  function randomHex(size) { return PadWire.hex(crypto.getRandomValues(new Uint8Array(size))); }

  // The ids kept for one desktop, each with the tab that claims it and when it last said so.
  function read(key) {
    try {
      const ids = JSON.parse(localStorage.getItem(key) || '[]');
      return Array.isArray(ids) ? ids.filter((entry) => /^[0-9a-f]{32}$/.test(entry?.id)) : [];
    } catch {
      return [];
    }
  }

  // The id this tab holds, from now on, among those kept for the desktop at `host` with `token`.
  // Where the page may keep nothing (storage off), the id lives as long as the page.
  function claim(host, token) {
    const key = storageKey(host, token);
    const tab = randomHex(16);
    let id = null;

    // Renews this tab's claim; the first time, takes the id of a tab gone or a new one.
    function renew() {
      const now = Date.now();
      const ids = read(key);
      let mine = ids.find((entry) => entry.id === id);
      if (id && mine && mine.tab !== tab && now - mine.at <= ClaimLifetimeMs) return; // taken over
      if (!mine && !id) mine = ids.find((entry) => !(now - entry.at <= ClaimLifetimeMs));
      if (!mine) ids.push(mine = { id: id || randomHex(16) });
      Object.assign(mine, { tab, at: now });
      id = mine.id;
      try {
        localStorage.setItem(key, JSON.stringify(ids));
      } catch {
        // Nothing kept: the id is this page's alone.
      }
    }

    renew();
    setInterval(renew, HeartbeatMs);
    // A page that goes (a reload, a closed tab) frees its id at once for the next one.
    addEventListener('pagehide', () => {
      const ids = read(key);
      const mine = ids.find((entry) => entry.id === id && entry.tab === tab);
      if (!mine) return;
      mine.at = 0;
      try {
        localStorage.setItem(key, JSON.stringify(ids));
      } catch {
        // Its claim runs out on its own.
      }
    });
    return id;
  }

  return { claim, storageKey, ClaimLifetimeMs };
})();
