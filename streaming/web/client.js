// The page's main script. This build carries a stand-in: it only says so on
// the page, so that a browser pointed at the server shows something honest.
'use strict';

{
  const status = document.getElementById('status');
  if (status) status.textContent = 'The viewer is not part of this build yet.';
}
