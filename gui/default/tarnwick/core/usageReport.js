// When the usage-report question opens, and the options each answer stores.
(function (TW) {
  'use strict';

  const FIRST_VISIT_COOKIE = 'firstVisit';
  const FIRST_VISIT_MAX_AGE_S = 30 * 24 * 3600;
  // A never answered question waits this long after the first visit.
  const FIRST_ASK_DELAY_MS = 4 * 3600 * 1000;

  // Cookies over a document's cookie text: {get(name), set(name, value, maxAgeS)}.
  function cookieJar(doc) {
    return {
      get(name) {
        for (const part of String(doc.cookie || '').split(';')) {
          const eq = part.indexOf('=');
          if (eq >= 0 && part.slice(0, eq).trim() === name) {
            return decodeURIComponent(part.slice(eq + 1).trim());
          }
        }
        return null;
      },
      set(name, value, maxAgeS) {
        doc.cookie = `${name}=${encodeURIComponent(value)}; max-age=${maxAgeS}; path=/; SameSite=Strict`;
      },
    };
  }

  // The time of the first visit in ms; the first call on a browser stores now.
  function firstVisit(cookies, nowMs) {
    const stored = Number(cookies.get(FIRST_VISIT_COOKIE));
    if (cookies.get(FIRST_VISIT_COOKIE) !== null && Number.isFinite(stored) && stored > 0) {
      return stored;
    }
    cookies.set(FIRST_VISIT_COOKIE, String(nowMs), FIRST_VISIT_MAX_AGE_S);
    return nowMs;
  }

  // True when the question opens: reporting accepted for an older version and the
  // newest not seen yet, or never answered and four hours past the first visit.
  function shouldAsk(options, urVersionMax, firstVisitMs, nowMs) {
    const accepted = options.urAccepted;
    if (!(urVersionMax > 0) || accepted < 0 || accepted >= urVersionMax) return false;
    if (accepted === 0) return nowMs - firstVisitMs >= FIRST_ASK_DELAY_MS;
    return options.urSeen < urVersionMax;
  }

  function accepted(options, urVersionMax) {
    return Object.assign({}, options, {urAccepted: urVersionMax, urSeen: urVersionMax});
  }

  // Declining a never answered question refuses reporting; an older acceptance stays.
  function declined(options, urVersionMax) {
    const urAccepted = options.urAccepted === 0 ? -1 : options.urAccepted;
    return Object.assign({}, options, {urAccepted, urSeen: urVersionMax});
  }

  const api = {
    FIRST_VISIT_COOKIE,
    FIRST_VISIT_MAX_AGE_S,
    cookieJar,
    firstVisit,
    shouldAsk,
    accepted,
    declined,
  };
  TW.usageReport = api;
  if (typeof module === 'object' && module.exports) module.exports = api;
})(globalThis.TW = globalThis.TW || {});
