"use strict";
// The console sends the browser back here with ?refused after a failed login.
if (new URLSearchParams(window.location.search).has("refused")) {
  document.getElementById("refused").hidden = false;
}
